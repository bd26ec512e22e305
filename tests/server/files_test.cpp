// Reading files whole: every size comes back byte for byte, across the stack buffer's
// edge and past the first growth of the string behind it.
#include "QuillmarServer/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace {

using QuillmarServer::kReadStackBuffer;

// Bytes that differ from place to place (a NUL among them), so a lost or repeated
// block shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(ReadFile, ReadsEveryFileWhole) {
  struct Case {
    const char* what;
    size_t size;
  };
  const Case kCases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"buffer - 1", kReadStackBuffer - 1},
      {"buffer", kReadStackBuffer},
      {"buffer + 1", kReadStackBuffer + 1},
      {"2 * buffer", 2 * kReadStackBuffer},
      {"past the first growth", kReadStackBuffer * 5 / 2 + 1},
      {"many growths", 300 * 1024 + 7},
  };
  QelTest::TempDir dir;
  for (const Case& c : kCases) {
    std::string path = dir.path() + "f" + std::to_string(c.size);
    std::string bytes = patterned(c.size);
    std::ofstream(path, std::ios::binary) << bytes;
    std::optional<std::string> got = QuillmarServer::read_file_if_exists(path);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->size(), c.size) << c.what;
    EXPECT_TRUE(*got == bytes) << c.what;
    EXPECT_TRUE(QuillmarServer::read_file_text(path) == bytes) << c.what;
  }
}

TEST(ReadFile, MissingAndUnreadableFiles) {
  QelTest::TempDir dir;
  EXPECT_EQ(QuillmarServer::read_file_if_exists(dir.path() + "absent"), std::nullopt);
  try {
    QuillmarServer::read_file_text(dir.path() + "absent");
    FAIL() << "no error for a missing file";
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.path() + "absent: No such file or directory");
  }
  // A folder opens but does not read.
  try {
    QuillmarServer::read_file_if_exists(dir.path());
    FAIL() << "no error for a folder";
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + dir.path() + ": Is a directory");
  }
}

}  // namespace
