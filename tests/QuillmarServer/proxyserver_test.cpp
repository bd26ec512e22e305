// The local server in this process, with page and chat handlers set by the test: what
// a handler is given, the 500 answer, one page at a time beside chat-like requests,
// the request worker's log lines; and the port setting and the listening socket.
#include "QuillmarServer/ProxyServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "Qel/Util.h"
#include "QuillmarServer/Responses.h"
#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace QuillmarServer;
using QelTest::getRequest;
using QelTest::rawExchange;
using ::testing::HasSubstr;

// Drives a live server from both ends: raw request text goes in over a socket, and the handlers
// record what reached them. A fixture test sets its handlers, calls start() and then send(); each
// request comes back on a server thread through call(), which notes a Seen and runs the test's
// function. The handlers and the list of Seen are shared with those threads and therefore go
// through mutex_. Log files are read back by relative name, because the fixture moves the whole
// process into its temporary directory. The last two tests need no running server and call
// port_setting and listen_socket directly.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a handler saw of one request.
struct Seen {
  // Held by value, so a test can still inspect the request after its handler has returned.
  Qel::Uri uri;
  std::optional<Qel::FormParams> params;
  Qel::RefType ref;
};

// A server on a free port, run by runproxyserver on a thread of its own, with a
// working directory (the resource folder) whose refresh check does nothing. The
// handlers call the test's functions, which may be changed while it runs.
class InProcessServer : public ::testing::Test {
 protected:
  InProcessServer() {
    // The working directory belongs to the whole process, so the old one is kept for the
    // destructor to put back.
    oldCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directories("cache/data");
    // Pairs the running version with the current time, so that nothing is due for a refresh. The
    // directory has to exist first, since ofstream creates none, and the temporary stream closes
    // the file at the end of the statement.
    std::ofstream("cache/data/last_update")
        << Qel::show(std::pair<std::string, Qel::UtcTime>{Qel::versionString(), Qel::nowUtc()});
    ::setenv("QUILLMAR_LAUNCH_BROWSER", "0", 1);
    ::unsetenv("QUILLMAR_SERVER");
    ::unsetenv("QUILLMAR_USE_PROXY_SERVER");
  }
  // The body runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  ~InProcessServer() override { fs::current_path(oldCwd_); }

  // Tries up to five ports, because one found free can be taken before the server binds it.
  // Returns once a probe request is answered 200. A server that throws fills the cell, which ends
  // the polling early and moves on to the next port; otherwise each port gets 2000 polls, 5 ms
  // apart, so at least ten seconds.
  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = QelTest::freePort();
      auto failed = std::make_shared<Qel::ReplyCell<bool>>();
      // Passes the member itself, not a copy, so a handler set later serves the next request
      // without a restart.
      auto page = [this](const Qel::Uri& u, const std::optional<Qel::FormParams>& p, const Qel::RefType& r) {
        return call(pageHandler_, u, p, r);
      };
      auto chat = [this](const Qel::Uri& u, const std::optional<Qel::FormParams>& p, const Qel::RefType& r) {
        return call(chatHandler_, u, p, r);
      };
      int port = port_;
      // The thread outlives start(), so it holds its own copies of the handlers, the port and the
      // cell. Both handlers point back to the fixture: a test has to see its exchanges finished
      // before it returns.
      std::thread([page, chat, port, failed] {
        try {
          runproxyserver(page, chat, port);
        } catch (const std::exception&) {
          failed->put(true);
        }
      }).detach();
      for (int i = 0; i < 2000 && !failed->isFilled(); ++i) {
        // The rfind at position 0 is a "starts with" check. The probe path reaches neither
        // handler: start() also succeeds with handlers that throw, and the probe adds no entry to
        // seen_.
        if (rawExchange(port_, getRequest("/quillmar-test")).rfind("HTTP/1.1 200 ", 0) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // FAIL() returns from the enclosing function, which is why start() has to return void.
    FAIL() << "the server did not come up";
  }

  using Handler = std::function<Qel::HttpResponse(const Seen&)>;
  void setPageHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageHandler_ = std::move(h);
  }
  void setChatHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    chatHandler_ = std::move(h);
  }

  // `which` refers to one of the handler members, so it may be read only under the lock. The
  // request is recorded before its handler runs, which lets a test wait on seen() for a handler
  // that is still busy.
  Qel::HttpResponse call(const Handler& which, const Qel::Uri& u, const std::optional<Qel::FormParams>& p,
                         const Qel::RefType& r) {
    Seen seen{u, p, r};
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(seen);
      // Copies the function so that it can run after the lock is released. A handler that blocks
      // would otherwise hold up the other requests, seen() and the setters, and replacing a
      // handler could destroy one that is running.
      handler = which;
    }
    return handler(seen);
  }

  // Returns a copy, so the caller can walk it while requests go on adding entries.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::string send(const std::string& request) { return rawExchange(port_, request); }

 private:
  Handler pageHandler_ = [](const Seen& s) { return make_html_response("page " + s.uri.toString(), s.uri, {}); };
  Handler chatHandler_ = [](const Seen& s) { return make_response("chat " + s.uri.toString(), s.uri, {}); };
  QelTest::TempDir dir_;
  fs::path oldCwd_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(InProcessServer, HandlersGetTheRequestAndItsContext) {
  start();
  // The three leading slashes reach the handler as one, and Content-Length 5 covers exactly
  // "a=1&b".
  EXPECT_EQ(
      send("POST ///p.php?x=1 HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nUser-Agent: UA\r\nContent-Length: 5\r\n\r\n"
           "a=1&b"),
      "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "page /p.php?x=1");
  EXPECT_EQ(send(getRequest("//newchatmessages.php", "Cookie: PHPSESSID=abc\r\n")),
            "HTTP/1.1 200 \r\n\r\nchat /newchatmessages.php");
  send(getRequest("/q.php", "Cookie: PHPSESSID=abc\r\n"));
  send(getRequest("/r.php"));

  // Each send() has its answer before the next begins, so the entries stand in sending order:
  // page, chat, page, page without a cookie.
  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  const Seen &page = s[0], &chat = s[1], &again = s[2], &other = s[3];
  // A name without "=" becomes a pair with an empty value, and a request without a form gives
  // nullopt instead of an empty list.
  EXPECT_EQ(page.params, (Qel::FormParams{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(chat.params, std::nullopt);
  EXPECT_FALSE(page.ref.stateValid);
  EXPECT_FALSE(page.ref.processingstuff);
  const Qel::ConnectionType& conn = *page.ref.otherstuff.connection;
  EXPECT_EQ(conn.connCookie, "PHPSESSID=abc");
  // The program's own agent string comes first, with the browser's "UA" appended.
  EXPECT_EQ(conn.connUserAgent, "quillmar/3.0-prerelease-8-alpha (linux) UA");
  EXPECT_EQ(conn.connBaseUri.toString(), "http://game.invalid/");
  EXPECT_EQ(other.ref.otherstuff.connection->connCookie, std::nullopt);

  // One session for one cookie, page and chat-like alike; another without a cookie.
  EXPECT_EQ(page.ref.otherstuff.sessionData, chat.ref.otherstuff.sessionData);
  EXPECT_EQ(page.ref.otherstuff.sessionData, again.ref.otherstuff.sessionData);
  EXPECT_NE(page.ref.otherstuff.sessionData, other.ref.otherstuff.sessionData);
  EXPECT_EQ(conn.connChannel, chat.ref.otherstuff.connection->connChannel);
  // Page requests share the server's counter and text-log queue; a chat-like request
  // has a counter of its own and logs into the discard queue (the HTTP log excepted).
  EXPECT_EQ(page.ref.otherstuff.timingDepth, again.ref.otherstuff.timingDepth);
  EXPECT_NE(page.ref.otherstuff.timingDepth, chat.ref.otherstuff.timingDepth);
  EXPECT_EQ(page.ref.logstuff.logQueue, page.ref.logstuff.httpLogQueue);
  EXPECT_NE(chat.ref.logstuff.logQueue, chat.ref.logstuff.httpLogQueue);
  EXPECT_EQ(chat.ref.logstuff.httpLogQueue, page.ref.logstuff.logQueue);
  EXPECT_EQ(page.ref.logstuff.unusedList, chat.ref.logstuff.unusedList);
}

TEST_F(InProcessServer, AFailingHandlerIsAnswered500AndTheServerGoesOn) {
  // Both handlers are in place before start(), so every page or chat request here fails until the
  // page handler is replaced.
  setPageHandler([](const Seen&) -> Qel::HttpResponse { throw Qel::InternalError("broken page"); });
  setChatHandler([](const Seen&) -> Qel::HttpResponse { throw Qel::SystemError("chat down"); });
  start();
  const std::string head =
      "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
  // An InternalError is shown with its type name and quoted text, a SystemError as its bare
  // message.
  EXPECT_EQ(send(getRequest("/main.php")), head + "Error:\n\nInternalError \"broken page\"");
  // The favicon is served by the chat handler, hence the other handler's error text.
  EXPECT_EQ(send(getRequest("/favicon.ico")), head + "Error:\n\nchat down");
  setPageHandler([](const Seen& s) { return make_html_response("ok", s.uri, {}); });
  EXPECT_THAT(send(getRequest("/main.php")), HasSubstr("\r\n\r\nok"));
}

TEST_F(InProcessServer, PagesOneAtATimeWhileChatRequestsPassBeside) {
  auto gate = std::make_shared<Qel::ReplyCell<bool>>();
  // Captured by reference, which is sound because both threads are joined before these go out of
  // scope.
  std::atomic<int> running{0}, most{0};
  setPageHandler([&, gate](const Seen& s) {
    // A second page handler running at the same time would read 2 here; the peak is checked to be
    // 1 at the end.
    int now = ++running;
    most = std::max(most.load(), now);
    if (s.uri.path() == "/slow.php") gate->wait();
    --running;
    return make_html_response("page", s.uri, {});
  });
  start();
  std::string slow, other;
  std::thread a([&] { slow = send(getRequest("/slow.php", "Cookie: PHPSESSID=one\r\n")); });
  // Waits up to about ten seconds for the slow page to be recorded, so that it holds the worker
  // before the fast one is sent.
  for (int i = 0; i < 5000 && seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<bool> otherDone{false};
  std::thread b([&] {
    other = send(getRequest("/fast.php", "Cookie: PHPSESSID=two\r\n"));
    otherDone = true;
  });
  // While the slow page holds the request worker, a chat-like request is answered.
  EXPECT_EQ(send(getRequest("/submitnewchat.php", "Cookie: PHPSESSID=two\r\n")),
            "HTTP/1.1 200 \r\n\r\nchat /submitnewchat.php");
  EXPECT_EQ(seen().size(), 2u);  // the slow page and the chat request; the fast page waits
  EXPECT_FALSE(otherDone.load());
  // Has to come after the checks above, which need the slow page still running, and before the
  // joins, which would otherwise never return.
  gate->put(true);
  a.join();
  b.join();
  EXPECT_THAT(slow, HasSubstr("\r\n\r\npage"));
  EXPECT_THAT(other, HasSubstr("\r\n\r\npage"));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(InProcessServer, TheRequestWorkerLogsEachPageRequest) {
  // Starts at -1, a depth no request stores, so a handler that never ran cannot pass for a good
  // reading.
  auto depthSeen = std::make_shared<std::atomic<int64_t>>(-1);
  setPageHandler([depthSeen](const Seen& s) {
    *depthSeen = s.ref.otherstuff.timingDepth->load();  // inside "creating response for: "
    s.ref.otherstuff.timingDepth->store(7);             // a step that left the depth wrong
    return make_html_response("page", s.uri, {});
  });
  start();
  send("POST /p.php?x=1 HTTP/1.1\r\nContent-Length: 14\r\n\r\npassword=se+cr");
  send(getRequest("/q.php"));
  send(getRequest("/favicon.ico"));  // chat-like: no lines
  // The first request left 7 behind, so without the reset the second would have read 8.
  EXPECT_EQ(depthSeen->load(), 1);   // reset to 0 before the second request, then one interval
  std::string downloaded, timing;
  // The lines are written on another thread and can arrive after the answers, so the files are
  // polled for up to about ten seconds until the second page's line is there.
  for (int i = 0; i < 1000; ++i) {
    downloaded = readFile("files-downloaded.txt");
    timing = readFile("timing-log.txt");
    if (timing.find("creating response for: /q.php (") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The form field's name is logged but its value is blanked: "se+cr" shows up as an empty string.
  EXPECT_EQ(downloaded, "\"proxy:/p.php?x=1\"  Just [(\"password\",\"\")]\n\"proxy:/q.php\"  Nothing\n");
  EXPECT_THAT(timing, HasSubstr("request: /p.php?x=1\n"));
  EXPECT_THAT(timing, HasSubstr("] creating response for: /p.php?x=1\n"));
  EXPECT_THAT(timing, HasSubstr("request: /q.php\n"));
  EXPECT_THAT(timing, ::testing::Not(HasSubstr("favicon")));
}

// ---------------------------------------------------------------------------------

TEST(PortSetting, WholeNumbersOnly) {
  // Unset gives the default, while an empty text is an error. 70000 passes because only the number
  // is parsed here and listen_socket checks the range. Twenty digits overflow and are refused, not
  // wrapped.
  const std::pair<std::optional<std::string>, std::optional<int64_t>> cases[] = {
      {std::nullopt, 18481}, {"8080", 8080},     {" 8080", 8080},         {"70000", 70000},
      {"abc", std::nullopt}, {"", std::nullopt}, {"80 80", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    Qel::Fallible<int64_t> value = port_setting(text);
    EXPECT_EQ(value.ok() ? std::optional<int64_t>(value.get()) : std::nullopt, port) << text.value_or("unset");
  }
  try {
    // The failure travels inside the returned value; get() is what throws it.
    port_setting("abc").get();
    FAIL();
  } catch (const Qel::InternalError& e) {
    EXPECT_EQ(e.message(), "QUILLMAR_PORT is not a whole number: \"abc\"");
  }
}

TEST(ListenSocket, RefusesPortsOutsideTheRangeAndTakenPorts) {
  // The low 16 bits of 65536 and of 2^40 are all zero, so cut down to a port number they would
  // become 0. The check has to see the full 64-bit value.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    try {
      listen_socket(port);
      ADD_FAILURE() << port;
    } catch (const Qel::InternalError& e) {
      EXPECT_EQ(e.message(), "QUILLMAR_PORT is not a port number from 1 to 65535: " + std::to_string(port));
    }
  }
  int fd = -1;
  int port = 0;
  // Another process can take the port in between, so a failed bind leaves fd at -1 and another
  // port is tried.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    port = QelTest::freePort();
    try {
      fd = listen_socket(port);
    } catch (const Qel::SystemError&) {
    }
  }
  ASSERT_GE(fd, 0);
  // Connects although nobody calls accept: the kernel completes the connection for a listening
  // socket.
  int client = QelTest::connectTo(port);  // listening on every interface, loopback included
  EXPECT_GE(client, 0);
  // The first socket is still open, which is what makes the second bind fail.
  try {
    listen_socket(port);
    ADD_FAILURE() << "a taken port was bound";
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use");
  }
  ::close(client);
  ::close(fd);
}

}  // namespace
