// Chat state files: their exact content, what the reader accepts, and concurrent updates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "State/ChatState.h"
#include "StateFixture.h"

namespace {

namespace fs = std::filesystem;

// Checks the chat state file functions on real files under a private base directory. put and
// contentOf write and read raw bytes without going through State, so a test can plant any content
// and compare the exact result. The functions under test take a bare file name, which they resolve
// below state/ in the directory that SetUp puts in the environment.
class ChatStateTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLMAR_DIRECTORY", dir.path().c_str(), 1); }
  std::string path(const std::string& name) const { return dir.path() + "state/" + name; }
  // Makes the folder itself, since a test may plant a file before any State call. The unnamed
  // stream closes at the end of its statement, so the content is on file before the reader opens
  // it.
  void put(const std::string& name, const std::string& content) const {
    fs::create_directories(dir.path() + "state");
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A file that can't be opened also gives an empty string, so a comparison with "" can't tell a
  // missing file from an empty one.
  std::string contentOf(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  statetest::TempDir dir;
};

TEST_F(ChatStateTest, MissingFilePrintsItsLineAndCreatesNothing) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(State::readMapFromFile(State::chatStateFileName("Sam")).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "State file chat-Sam.state does not already exist.\n");
  // Reading a missing file still makes the state folder, but leaves no file in it.
  EXPECT_TRUE(fs::is_directory(dir.path() + "state"));
  EXPECT_TRUE(fs::is_empty(dir.path() + "state"));
}

TEST_F(ChatStateTest, WrittenFileIsPrintedAsciiWithOneNewlineAndReadsBack) {
  // The pairs go in with b first and come out sorted. Byte 0xE9 is written as its decimal value,
  // \233, which keeps the file ASCII.
  Qel::StateMap map{{"b", "two\nlines"}, {"a", "say \"hi\" \\"}, {"caf\xE9", "\xE9t\xE9"}};
  State::writeMapToFile("chat-Sam.state", map);
  EXPECT_EQ(contentOf("chat-Sam.state"),
            "fromList [(\"a\",\"say \\\"hi\\\" \\\\\"),(\"b\",\"two\\nlines\"),"
            "(\"caf\\233\",\"\\233t\\233\")]\n");
  EXPECT_EQ(State::readMapFromFile("chat-Sam.state"), map);
  State::writeMapToFile("chat-Sam.state", {});
  EXPECT_EQ(contentOf("chat-Sam.state"), "fromList []\n");
}

TEST_F(ChatStateTest, ReaderAcceptsOneMapAndAtMostOneNewline) {
  struct Case {
    const char* content;
    bool reads;
  };
  // Spaces may stand before and inside the map, but after it only a single \n or nothing. An empty
  // file is an error, unlike a missing one, which reads as an empty map.
  const Case cases[] = {
      {"fromList [(\"a\",\"1\")]", true},
      {"fromList [(\"a\",\"1\")]\n", true},
      {"  fromList [ (\"b\",\"2\") , (\"a\",\"1\"), (\"b\",\"3\") ]\n", true},  // later pair wins
      {"fromList [(\"a\",\"1\")]\r\n", false},
      {"fromList [(\"a\",\"1\")]\n\n", false},
      {"fromList [(\"a\",\"1\")] ", false},
      {"fromList [(\"a\",\"1\")]x", false},
      {"fromList [(\"a\",1)]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    put("chat-Sam.state", c.content);
    if (c.reads) {
      Qel::StateMap m = State::readMapFromFile("chat-Sam.state");
      EXPECT_EQ(m.at("a"), "1") << c.content;
      if (m.count("b")) {
        EXPECT_EQ(m.at("b"), "3") << c.content;
      }
    } else {
      try {
        State::readMapFromFile("chat-Sam.state");
        ADD_FAILURE() << "read: " << c.content;
      } catch (const Qel::InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing file: chat-Sam.state") << c.content;
      }
      // An update over it fails the same way and leaves the file alone.
      EXPECT_THROW(State::updateMapFile("chat-Sam.state", [](Qel::StateMap& m) { m["x"] = "y"; }),
                   Qel::InternalError);
      EXPECT_EQ(contentOf("chat-Sam.state"), c.content);
    }
  }
}

// Without exclusion around read, change and write, one thread could put back a map holding the
// other's older value. Each thread's next round would repair that, so only a loss near the end
// shows here.
TEST_F(ChatStateTest, ConcurrentUpdatesOfTwoKeysKeepBoth) {
  constexpr int kRounds = 200;
  testing::internal::CaptureStdout();  // the first read reports the missing file
  auto bump = [](const std::string& key) {
    for (int i = 1; i <= kRounds; ++i) {
      State::updateMapFile("chat-Sam.state", [&](Qel::StateMap& m) { m[key] = std::to_string(i); });
    }
  };
  std::thread a(bump, "left"), b(bump, "right");
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();
  Qel::StateMap m = State::readMapFromFile("chat-Sam.state");
  EXPECT_EQ(m, (Qel::StateMap{{"left", std::to_string(kRounds)}, {"right", std::to_string(kRounds)}}));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path() + "state")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"chat-Sam.state"});  // no temporary file left
}

// The name is built without complaint; the three file functions refuse it. The empty output shows
// that they do so before the missing-file line is printed.
TEST_F(ChatStateTest, NameThatIsNotAPlainFileNameIsRefused) {
  for (const char* character : {"../Sam", "a/b"}) {
    std::string name = State::chatStateFileName(character);
    testing::internal::CaptureStdout();
    EXPECT_THROW(State::readMapFromFile(name), Qel::InternalError) << name;
    EXPECT_THROW(State::writeMapToFile(name, {{"k", "v"}}), Qel::InternalError) << name;
    EXPECT_THROW(State::updateMapFile(name, [](Qel::StateMap&) {}), Qel::InternalError) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "chat-.."));
  EXPECT_FALSE(fs::exists(dir.path() + "state/chat-a"));
}

TEST_F(ChatStateTest, OtherReadFailuresPassThrough) {
  // A folder can't be read as a file, and this must surface as a SystemError, neither taken for a
  // missing file nor reported as a parse error.
  fs::create_directories(path("chat-Sam.state"));  // a folder where the file should be
  EXPECT_THROW(State::readMapFromFile("chat-Sam.state"), Qel::SystemError);
}

}  // namespace
