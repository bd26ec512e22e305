// Sessions hold their costly parts only while in use, through the real binary against
// the fake game server: a flood of new session cookies keeps the program's threads and
// descriptors to the sessions' bound and leaves the first session's state intact, a
// session whose upstream reply is outstanding keeps its worker, and a session whose
// cached interpreters were let go runs its hooks on new ones.
#include <filesystem>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Qel/UtilTypes.h"
#include "proxy/PipelineFixture.h"

namespace pipelinetest {
namespace {

// Three times the bound: without it every one of these sessions would keep a reader
// thread and a socket.
constexpr int kFlood = 3 * static_cast<int>(Qel::kSessionsInUse);
// What the program may start beside the bound's readers and sockets: pooled threads
// between two bodies, the connection being answered, files of the logs.
constexpr int64_t kSlack = 20;

// Entries of a folder of /proc/<pid>/ (its threads, its descriptors).
int64_t entries(pid_t pid, const char* folder) {
  std::error_code error;
  std::filesystem::directory_iterator dir("/proc/" + std::to_string(pid) + "/" + folder, error);
  return error ? -1 : std::distance(dir, std::filesystem::directory_iterator());
}

struct SessionBound : PipelineFixture {
  // One request each for `count` new session cookies, on `path`; every one answered.
  void flood(const std::string& path, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      Answer a = get(path, prefix + std::to_string(i));
      ASSERT_EQ(a.statusLine, "HTTP/1.1 200 ") << prefix << i << ": " << a.raw;
    }
  }
  // The upstream connection that carried `target`, once the fake server has at least
  // `atLeast` requests; -1 when none did.
  int64_t connectionOf(const std::string& target, size_t atLeast = 0) {
    int64_t conn = -1;
    for (const auto& r : fake.requests(atLeast))
      if (r.target == fake.url(target)) conn = r.conn;
    return conn;
  }
};

// Logged-in sessions, each with its cached interpreters and its state: the threads and
// descriptors afterwards stay within the bound's readers and sockets and a fixed
// number, and the first session's state is read and written on as before.
TEST_F(SessionBound, AFloodOfNewSessionsKeepsThreadsAndDescriptorsToTheBound) {
  writeScript("process-page.lua",
              "return function(t)\n"
              "  local n = (tonumber(get_state('session', 'visits')) or 0) + 1\n"
              "  set_state('session', 'visits', tostring(n))\n"
              "  return t.text .. ' visit ' .. n\n"
              "end");
  logIn("first", statusText("firstchar"));
  for (int i = 0; i < kFlood; ++i) logIn("new" + std::to_string(i), statusText("floodchar"));
  fake.setDefault(FakeReply::page("the page"));
  start();

  EXPECT_EQ(get("/main.php", "first").body, "the page visit 1");
  EXPECT_EQ(get("/main.php", "first").body, "the page visit 2");
  const pid_t pid = program->pid();
  const int64_t threads = entries(pid, "task"), descriptors = entries(pid, "fd");
  ASSERT_GT(threads, 0);
  ASSERT_GT(descriptors, 0);

  flood("/main.php", "new", kFlood);
  EXPECT_LE(entries(pid, "task"), threads + static_cast<int64_t>(Qel::kSessionsInUse) + kSlack);
  EXPECT_LE(entries(pid, "fd"), descriptors + static_cast<int64_t>(Qel::kSessionsInUse) + kSlack);

  EXPECT_EQ(get("/main.php", "first").body, "the page visit 3");
}

// A chat-like request runs beside the request worker on its session's worker: while its
// reply is held, the bound is passed by new sessions, and its worker is never the one
// stopped: the reply arrives, and the session's next request goes out on the same
// upstream connection.
TEST_F(SessionBound, AWorkerWithARequestOutstandingIsNotStopped) {
  FakeReply held = FakeReply::page("held messages");
  held.waitFor = "held";
  fake.setPage("/newchatmessages.php?held=1", held);
  fake.setDefault(FakeReply::page("messages"));
  start();

  auto heldAnswer = std::async(std::launch::async, [&] { return get("/newchatmessages.php?held=1", "busy"); });
  const int64_t heldConn = connectionOf("/newchatmessages.php?held=1", 1);
  ASSERT_NE(heldConn, -1);

  flood("/newchatmessages.php", "chat", 2 * static_cast<int>(Qel::kSessionsInUse));
  fake.release("held");
  EXPECT_EQ(heldAnswer.get().raw, "HTTP/1.1 200 \r\n\r\nheld messages");

  EXPECT_EQ(get("/newchatmessages.php?again=1", "busy").raw, "HTTP/1.1 200 \r\n\r\nmessages");
  EXPECT_EQ(connectionOf("/newchatmessages.php?again=1"), heldConn);
}

// A session pushed out of the bound by others loses its cached interpreters; its next
// page runs every hook on a new one, whose script's top level runs again.
TEST_F(SessionBound, ReleasedInterpretersAreMadeAgainAtTheNextRequest) {
  writeScript("printer.lua",
              "return function(t) calls = (calls or 0) + 1 return t.text .. ' calls ' .. calls end");
  logIn("kept", statusText("keptchar"));
  fake.setDefault(FakeReply::page("the page"));
  start();

  EXPECT_EQ(get("/main.php", "kept").body, "the page calls 1");
  EXPECT_EQ(get("/main.php", "kept").body, "the page calls 2");
  const int others = static_cast<int>(Qel::kSessionsInUse) - 1;
  flood("/newchatmessages.php", "chat", others);  // with "kept", just the bound: kept
  EXPECT_EQ(get("/main.php", "kept").body, "the page calls 3");
  flood("/newchatmessages.php", "more", others + 1);  // one more: "kept" is let go
  EXPECT_EQ(get("/main.php", "kept").body, "the page calls 1");
  EXPECT_EQ(get("/main.php", "kept").body, "the page calls 2");
}

}  // namespace
}  // namespace pipelinetest
