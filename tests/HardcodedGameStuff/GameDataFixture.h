// GameDataFixture: a private working directory (the program's resource folder, with
// "cache/data/" below it), a fake game server standing in as the upstream proxy for
// every address of the reference data, and a fake clock for the refresh check.
//
// The nine fixture files in tests/HardcodedGameStuff/fixtures/data are laid out under a private
// folder by host and path, mirror or source addresses or both, and served from there
// by the fake server; single URLs can be given other replies (setUrl), which win over
// the files. Golden cache files are in tests/HardcodedGameStuff/fixtures/golden.
//
// Thread contract: the test's thread builds and queries the fixture; the refresh may
// run in other threads. The working directory is the process's, so one fixture at a
// time (ctest runs each test in a process of its own).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "HardcodedGameStuff/Addresses.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Refresh.h"
#include "Qel/OneShot.h"
#include "Qel/Printed.h"
#include "Qel/Time.h"
#include "Qel/Util.h"
#include "support/CaptureStdout.h"
#include "support/FakeServer.h"

namespace gamedatatest {

namespace fs = std::filesystem;
namespace gd = HardcodedGameStuff;

inline std::string fixturePath(const std::string& sub) {
  return std::string(QUILLMAR_TEST_DIR) + "/HardcodedGameStuff/fixtures/" + sub;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::optional<std::string> readIfExists(const std::string& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  return readBytes(path);
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One downloaded file: the fixture's name and its two addresses.
struct DataFile {
  std::string fixture, mirrorUrl, sourceUrl;
};

inline std::vector<DataFile> dataFiles() {
  const std::string mirror = gd::mirror_folder_url();
  const std::string repo = gd::repository_data_folder_url();
  const std::string scripts = gd::userscript_host_url() + "/scripts/source/";
  std::vector<DataFile> files;
  for (const char* f : {"itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt"})
    files.push_back({f, mirror + f, repo + f});
  files.push_back({"main-source.txt", mirror + gd::main_source_file_name(), gd::main_source_url()});
  for (const char* f : {"68727.user.js", "67792.user.js"}) files.push_back({f, mirror + f, scripts + f});
  files.push_back({"faxbot.xml", mirror + "faxbot.xml", gd::faxbot_list_url()});
  return files;
}

inline const DataFile& dataFile(const std::string& fixture) {
  static const std::vector<DataFile> files = dataFiles();
  for (const auto& f : files) {
    if (f.fixture == fixture) return f;
  }
  throw std::runtime_error("no data file " + fixture);
}

// The six cache files, by the name of their golden file.
inline const std::vector<std::pair<std::string, std::string>>& cacheFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"items", gd::kItemsFile},
      {"recipes", gd::kRecipesFile},
      {"semirares", gd::kSemirareFile},
      {"choice-spoilers", gd::kChoiceSpoilersFile},
      {"pulverize-groups", gd::kPulverizeGroupsFile},
      {"faxbot-monsterlist", gd::kFaxbotMonsterlistFile}};
  return files;
}

inline std::string stampText(Qel::UtcTime t, const std::string& tag = Qel::versionString()) {
  return Qel::show(std::pair<std::string, Qel::UtcTime>{tag, t});
}

class GameDataFixture : public ::testing::Test {
 protected:
  GameDataFixture() {
    std::string tmpl = (fs::temp_directory_path() / "quillmar-gamedata-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::create_directories(dir_ + "/work");
    fs::current_path(dir_ + "/work");
    gd::set_data_files_clock_for_testing([this] { return now; });
  }
  ~GameDataFixture() override {
    gd::set_data_files_clock_for_testing({});
    Qel::setOneShotTimeoutForTesting(Qel::Duration{});
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Lays the fixture files out by host and path at their mirror addresses, their source
  // addresses, or both, and has the fake server serve them.
  void serveFixtures(bool mirror = true, bool source = false) {
    const std::string root = dir_ + "/served";
    for (const auto& f : dataFiles()) {
      std::string bytes = readBytes(fixturePath("data/" + f.fixture));
      if (mirror) writeBytes(root + "/" + hostPath(f.mirrorUrl), bytes);
      if (source) writeBytes(root + "/" + hostPath(f.sourceUrl), bytes);
    }
    server.serveFiles(root);
  }

  // A check with standard output captured; gives what it printed.
  std::string check() {
    return QelTest::capturedStdout([] { gd::check_data_files(); });
  }

  void expectGolden(const std::string& name) {
    for (const auto& [golden, path] : cacheFiles()) {
      if (golden == name) {
        EXPECT_EQ(readIfExists(path), readBytes(fixturePath("golden/" + golden))) << path;
        return;
      }
    }
    FAIL() << "no cache file " << name;
  }

  // Every cache file holds "old <name>" (a stand-in for an earlier refresh's file).
  void writeOldCacheFiles() {
    for (const auto& [golden, path] : cacheFiles()) writeBytes(path, "old " + golden);
  }

  int64_t hits(const std::string& url) { return server.hits(url); }
  const std::string& dir() const { return dir_; }

  // "host/path" of an absolute URL (port dropped), as the fake server lays files out.
  static std::string hostPath(const std::string& url) {
    size_t hostStart = url.find("://") + 3;
    size_t pathStart = url.find('/', hostStart);
    std::string host = url.substr(hostStart, pathStart - hostStart);
    return host.substr(0, host.find(':')) + url.substr(pathStart);
  }

  Qel::UtcTime now{1772366400LL * 1000000 + 250000};  // 2026-03-01 12:00:00.25 UTC
  QelTest::FakeServer server;
  QelTest::ScopedEnv proxy{"QUILLMAR_USE_PROXY_SERVER", server.authority()};

 private:
  std::string dir_;
  fs::path oldCwd_;
};

}  // namespace gamedatatest
