// A private log store for the list page, report driver and archiver tests: a base
// directory of its own (QUILLMAR_DIRECTORY) whose logs folder the tests fill, and a
// working directory of its own for the report files; plus file helpers and bzip2's
// one-call functions, which check our streams independently of them.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace logtest {

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Bytes that bzip2 cannot shrink much, so small logs still give several chunks.
inline std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

inline std::string bzipOneCall(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                    static_cast<unsigned>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  out.resize(len);
  return out;
}

// The unpacked stream, or nothing when it does not unpack.
inline std::optional<std::string> bunzipOneCall(const std::string& data, size_t expectedMax) {
  std::string out(expectedMax + 1, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(data.data()),
                                      static_cast<unsigned>(data.size()), 0, 0);
  if (rc != BZ_OK) return std::nullopt;
  out.resize(len);
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLMAR_DIRECTORY", base_.path().c_str(), 1);
    std::filesystem::create_directories(logsFolder());
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
  }
  void TearDown() override { std::filesystem::current_path(oldCwd_); }

  std::string logsFolder() const { return base_.path() + "logs/raw/"; }
  std::string logPath(const std::string& fileName) const { return logsFolder() + fileName; }
  std::string workPath(const std::string& fileName) const { return work_.path() + fileName; }
  // The entry names of the logs folder, sorted.
  std::set<std::string> logsFolderNames() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(logsFolder()))
      names.insert(e.path().filename().string());
    return names;
  }

 private:
  QelTest::TempDir base_{"quillmar-store"};
  QelTest::TempDir work_{"quillmar-work"};
  std::filesystem::path oldCwd_;
};

}  // namespace logtest
