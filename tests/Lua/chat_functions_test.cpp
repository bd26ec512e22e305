// The chat hook's host functions: the chat state file, the player id and the character
// name, from chat scripts against the fake game server.
#include <gtest/gtest.h>

#include <thread>

#include "HookFixture.h"
#include "Qel/Printed.h"
#include "support/FakeServer.h"

using namespace luatest;
using QelTest::FakeReply;

namespace {

// Runs chat scripts against the fake server and compares both what the script sees and what is
// left in the chat state file. The fixture points QUILLMAR_DIRECTORY into the test's temporary
// folder, so state files land under base/state there. Most checks go through chat, which wraps
// each expression in pcall and gives one result line for each, so a failing call doesn't stop the
// ones after it. The file is chosen by the character name in the session's API status, which is
// why some tests change the status before they run a script.
class ChatFunctions : public HookFixture {
 protected:
  // The base SetUp has to run first because it creates the folder and fills in dir_.
  void SetUp() override {
    HookFixture::SetUp();
    base_ = std::make_unique<QelTest::ScopedEnv>("QUILLMAR_DIRECTORY", dir_ + "/base");
  }
  // The override is dropped before the base class removes the folder it points to.
  void TearDown() override {
    base_.reset();
    HookFixture::TearDown();
  }

  // runProbe has no branch for "whenever": a level it doesn't compare by name falls through to
  // chat.lua and the chat hook.
  std::string chat(const std::vector<std::string>& expressions, const Qel::RefType* ref = nullptr) {
    return runProbe("whenever", expressions, "", ref);
  }
  std::string stateFile(const std::string& name) const { return dir_ + "/base/state/chat-" + name + ".state"; }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::unique_ptr<QelTest::ScopedEnv> base_;
};

TEST_F(ChatFunctions, GetAndSetThroughTheCharactersFile) {
  std::string result;
  std::string console = capturedStdout([&] {
    result = chat({
        "set_chat_state('k', 'v')",
        "get_chat_state('k')",
        "get_chat_state('never set')",
        "set_chat_state('e', '')",
        "get_chat_state('e')",
        "set_chat_state('k', 'w')",
        "get_chat_state('k')",
        "set_chat_state(5, 'five')",
        "get_chat_state(5)",
        "get_chat_state('K')",
        "set_chat_state('bytes', '\\0\\233')",
        "select('#', set_chat_state('k', 'w'))",
    });
  });
  // A key that was never set reads as an empty string, not nil, just like one set to ''. The
  // number 5 is taken as the key "5", and 'K' and 'k' are different keys. The final 1 shows that
  // the setter returns one nil, not an empty result list.
  EXPECT_EQ(result, probeLines({"ok:nil", "ok:\"v\"", "ok:\"\"", "ok:nil", "ok:\"\"", "ok:nil", "ok:\"w\"",
                                "ok:nil", "ok:\"five\"", "ok:\"\"", "ok:nil", "ok:1"}));
  // The first call found no file; every later one read the file the first wrote.
  EXPECT_EQ(console, "State file chat-Hookchar.state does not already exist.\n");
  // Reading 'never set' and 'K' added no entries. The length 2 keeps the NUL byte in the value.
  Qel::StateMap expected{{"5", "five"}, {"bytes", std::string("\0\xe9", 2)}, {"e", ""}, {"k", "w"}};
  EXPECT_EQ(readFile(stateFile("Hookchar")), Qel::show(expected) + "\n");
  // The literal text fixes the file format by itself; the comparison with show would still pass if
  // show and the file changed together.
  EXPECT_EQ(readFile(stateFile("Hookchar")),
            "fromList [(\"5\",\"five\"),(\"bytes\",\"\\NUL\\233\"),(\"e\",\"\"),(\"k\",\"w\")]\n");
}

TEST_F(ChatFunctions, ArgumentErrorsAndTheCharacterName) {
  // A table is refused where the number 5 was accepted as a string, and surplus arguments are
  // ignored.
  EXPECT_EQ(chat({"get_chat_state()", "set_chat_state('k')", "get_chat_state({})", "get_player_id()",
                  "get_character_name()", "get_character_name('ignored')"}),
            probeLines({"error:bad argument #1 to '?' (string expected, got no value)",
                        "error:bad argument #2 to '?' (string expected, got no value)",
                        "error:bad argument #1 to '?' (string expected, got table)",
                        "error:bad argument #1 to '?' (string expected, got no value)", "ok:\"Hookchar\"",
                        "ok:\"Hookchar\""}));
}

TEST_F(ChatFunctions, EveryRunHasAFreshInstance) {
  // The script counts in a local of the chunk and in a global. "11" is two ones side by side; an
  // interpreter kept from the first run would give "22" in the second.
  writeScript("chat.lua",
              "local n = 0 return function(t) n = n + 1 counter = (counter or 0) + 1 return n .. counter end");
  auto a = uri("/newchatmessages.php");
  EXPECT_EQ(pageOf(Lua::run_chat_hook(fx->ref, a, a, "", {})), "11");
  EXPECT_EQ(pageOf(Lua::run_chat_hook(fx->ref, a, a, "", {})), "11");
  EXPECT_EQ(cached(), 0u);
}

TEST_F(ChatFunctions, ConcurrentSettersOfDifferentKeysAreBothKept) {
  // Each call of set_chat_state reads the file and writes it back. Two runs with 40 keys each, a1
  // to a40 and b1 to b40, must leave 80 entries; if the steps of two calls could interleave, some
  // would be lost.
  writeScript("chat.lua",
              "return function(t) for i = 1, 40 do set_chat_state(t.text .. i, 'v') end return 'done' end");
  auto a = uri("/newchatmessages.php");
  std::string results[2];
  capturedStdout([&] {
    std::thread other([&] { results[1] = pageOf(Lua::run_chat_hook(fx->ref, a, a, "b", {})); });
    results[0] = pageOf(Lua::run_chat_hook(fx->ref, a, a, "a", {}));
    // The join has to come before results[1] is read and before the capture ends.
    other.join();
  });
  EXPECT_EQ(results[0], "done");
  EXPECT_EQ(results[1], "done");
  std::string text = readFile(stateFile("Hookchar"));
  // Stops the test on an empty file, where the size minus one below would wrap around. That one
  // character is the final newline, which isn't part of the printed map.
  ASSERT_FALSE(text.empty());
  auto map = Qel::readMaybeAs<Qel::StateMap>(text.substr(0, text.size() - 1));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 80u);
}

TEST_F(ChatFunctions, EachCharacterHasItsFile) {
  QelTest::SessionFixture* other = newSession("otherchar");
  // newSession registers each session as Hookchar, so without a new status both sessions would
  // share one file.
  QelTest::FakeStatus status;
  status.name = "Other One";
  server.setStatus("otherchar", status);
  capturedStdout([&] {
    EXPECT_EQ(chat({"set_chat_state('k', 'mine')"}), "ok:nil");
    EXPECT_EQ(chat({"get_chat_state('k')", "set_chat_state('k', 'theirs')", "get_character_name()"}, &other->ref),
              probeLines({"ok:\"\"", "ok:nil", "ok:\"Other One\""}));
    EXPECT_EQ(chat({"get_chat_state('k')"}), "ok:\"mine\"");
  });
  EXPECT_EQ(readFile(stateFile("Other One")), "fromList [(\"k\",\"theirs\")]\n");
}

TEST_F(ChatFunctions, AnUnreadableFileFailsBothAndStaysAsItIs) {
  // A first write creates the folder and the file, since an ofstream doesn't create missing
  // folders.
  capturedStdout([&] { chat({"set_chat_state('x', '1')"}); });
  {
    // The inner block closes the stream, so the text is on disk before the script reads it.
    std::ofstream out(stateFile("Hookchar"), std::ios::binary | std::ios::trunc);
    out << "garbage";
  }
  const std::string failure = "error:InternalError \"Error parsing file: chat-Hookchar.state\"";
  // The setter has to read the old map before it can add a key, so it fails as well and doesn't
  // replace the contents.
  EXPECT_EQ(chat({"get_chat_state('x')", "set_chat_state('y', '2')"}), probeLines({failure, failure}));
  EXPECT_EQ(readFile(stateFile("Hookchar")), "garbage");
}

TEST_F(ChatFunctions, ANameThatWouldLeaveTheStateFolderFails) {
  QelTest::SessionFixture* other = newSession("slashchar");
  QelTest::FakeStatus status;
  status.name = "../escape";
  server.setStatus("slashchar", status);
  // The message already quotes the file name, and printing the error quotes the message again,
  // hence the escaped quotes inside it.
  const std::string failure = "error:InternalError \"Invalid file name: \\\"chat-../escape.state\\\"\"";
  EXPECT_EQ(chat({"get_chat_state('x')", "set_chat_state('x', '1')"}, &other->ref),
            probeLines({failure, failure}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/base/escape.state"));
}

TEST_F(ChatFunctions, LoggedOutEveryFunctionFails) {
  QelTest::SessionFixture* other = newSession("gonechar");
  // newSession has just registered a status, so it's removed afterwards. The arguments below are
  // all valid, which leaves the missing login as the cause of each error.
  server.removeStatus("gonechar");
  const std::string failure = "error:Not logged in";
  EXPECT_EQ(chat({"get_character_name()", "get_chat_state('x')", "set_chat_state('x', '1')", "get_player_id('a')"},
                 &other->ref),
            probeLines({failure, failure, failure, failure}));
}

TEST_F(ChatFunctions, PlayerIdFromTheWhoisAnswer) {
  const std::string link = "<a target=mainpane href=\"showplayer.php?who=007\">Some One</a>";
  // The three answers hold one player link, none and two. Only a single link gives an id, and it's
  // read as a number, so 007 becomes 7; the other two give -1.
  server.setPageSequence("/submitnewchat.php", {FakeReply::page("<font>" + link + "</font>"),
                                                FakeReply::page("Unknown player."), FakeReply::page(link + link)});
  EXPECT_EQ(chat({"get_player_id('Some One')", "get_player_id('Nobody')", "get_player_id('Twice')"}),
            probeLines({"ok:\"7\"", "ok:\"-1\"", "ok:\"-1\""}));
  std::vector<std::string> targets;
  // The server also records requests for other pages, so only the chat submissions are kept.
  for (const auto& r : server.requests())
    if (r.target.find("/submitnewchat.php") != std::string::npos) targets.push_back(r.target);
  ASSERT_EQ(targets.size(), 3u);  // one request per call
  EXPECT_TRUE(targets[0].ends_with("/submitnewchat.php?pwd=0123456789abcdef0123456789abcdef&graf=/whois+Some+One"))
      << targets[0];
}

}  // namespace
