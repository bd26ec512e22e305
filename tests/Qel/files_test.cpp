// Reading files whole: every size comes back byte for byte, across the stack buffer's
// edge, for files whose length the system gives and for a pipe, whose length it does
// not (the string grows as it is read). And replacing a file through a temporary file.
#include "Qel/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Qel/UtilTypes.h"
#include "support/TempDir.h"

namespace {

using Qel::kReadStackBuffer;
namespace fs = std::filesystem;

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
    std::optional<std::string> got = Qel::read_file_if_exists(path);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->size(), c.size) << c.what;
    EXPECT_TRUE(*got == bytes) << c.what;
    EXPECT_TRUE(Qel::read_file_text(path) == bytes) << c.what;
  }
}

TEST(ReadFile, ReadsAPipeWhole) {
  const size_t kSizes[] = {
      0, kReadStackBuffer - 1, kReadStackBuffer, kReadStackBuffer + 1, 2 * kReadStackBuffer, 300 * 1024 + 7};
  QelTest::TempDir dir;
  for (size_t size : kSizes) {
    std::string path = dir.path() + "fifo" + std::to_string(size);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string bytes = patterned(size);
    // The writer hands the bytes over in pieces smaller than the buffer, so reads end short.
    std::thread writer([&] {
      std::ofstream out(path, std::ios::binary);
      for (size_t at = 0; at < bytes.size(); at += 1000) {
        out.write(bytes.data() + at, static_cast<std::streamsize>(std::min<size_t>(1000, bytes.size() - at)));
        out.flush();
      }
    });
    std::optional<std::string> got;
    try {
      got = Qel::read_file_if_exists(path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << size << ": " << e.what();
    }
    writer.join();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == bytes) << size;
  }
}

TEST(ReadFile, MissingAndUnreadableFiles) {
  QelTest::TempDir dir;
  EXPECT_EQ(Qel::read_file_if_exists(dir.path() + "absent"), std::nullopt);
  try {
    Qel::read_file_text(dir.path() + "absent");
    FAIL() << "no error for a missing file";
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.path() + "absent: No such file or directory");
  }
  // A folder opens but does not read.
  try {
    Qel::read_file_if_exists(dir.path());
    FAIL() << "no error for a folder";
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + dir.path() + ": Is a directory");
  }
}

// ---------------------------------------------------------------------------------
// Replacing a file through a temporary file beside it.

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// More pieces than one gathered write takes, empty ones among them (one a run of empty
// pieces longer than a write's worth): all reach the file in order. A write that fails
// gives its errno and how far it got.
TEST(WriteAll, WritesEveryPieceInOrderAndSaysHowFarAFailureGot) {
  QelTest::TempDir dir;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(i % 3 == 0 || (i > 100 && i < 200) ? "" : patterned(i * 7));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string expected;
  for (const std::string& t : texts) expected += t;
  const std::string path = dir.path() + "gathered";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  size_t written = 1;
  EXPECT_EQ(Qel::write_all(fd, pieces, &written), 0);
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(Qel::write_all(fd, std::vector<std::string_view>{"", ""}, &written), 0);
  EXPECT_EQ(written, 0u);
  ::close(fd);
  EXPECT_TRUE(Qel::read_file_text(path) == expected);

  fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Qel::write_all(fd, pieces, &written), ENOSPC);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Qel::write_all(fd, "x"), ENOSPC);
  ::close(fd);
}

TEST(WriteFileViaTemp, LeavesExactlyTheTextAndANewlineAndNoTemporaryFile) {
  QelTest::TempDir dir;
  std::string target = dir.path() + "target.state";
  Qel::write_file_via_temp(target, dir.path(), "a");
  EXPECT_EQ(readFile(target), "a\n");
  Qel::write_file_via_temp(target, dir.path(), std::string("b\0\xE9", 3));
  EXPECT_EQ(readFile(target), std::string("b\0\xE9\n", 4));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.state"});
}

// The folder flushed after the rename is the target's, also when the target is named
// relative to the working directory.
TEST(WriteFileViaTemp, TargetWithoutAFolderIsInTheWorkingDirectory) {
  QelTest::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Qel::write_file_via_temp("plain.state", "", "x");
  fs::current_path(before);
  EXPECT_EQ(readFile(dir.path() + "plain.state"), "x\n");
}

TEST(WriteFileViaTemp, SkipsTakenTemporaryNamesAndFailsWithoutTouchingTheTarget) {
  QelTest::TempDir dir;
  std::string target = dir.path() + "t";
  std::string taken = dir.path() + "temp-file" + std::to_string(getpid()) + ".tmp";
  std::ofstream(taken) << "someone else's";
  Qel::write_file_via_temp(target, dir.path(), "new");
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_EQ(readFile(taken), "someone else's");

  // A target that cannot be replaced: the rename fails, the old content stays.
  fs::create_directories(dir.path() + "sub/x");
  EXPECT_THROW(Qel::write_file_via_temp(dir.path() + "sub", dir.path(), "z"), Qel::SystemError);
  EXPECT_TRUE(fs::is_directory(dir.path() + "sub/x"));
  EXPECT_THROW(Qel::write_file_via_temp(target, dir.path() + "missing/", "z"), Qel::SystemError);
  EXPECT_EQ(readFile(target), "new\n");
}

}  // namespace
