// The program's start and end, through the real binary in a private root: the scripts
// warning, the port setting and its errors, SIGINT and SIGTERM, the descriptor limit,
// the browser launch, and a missing resource folder. Every program here is started
// from the working directory "/", so each run also shows that relative paths go to
// the resource folder beside the executable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/QuillmarProcess.h"

namespace {

namespace fs = std::filesystem;
using QelTest::QuillmarProcess;
using QelTest::QuillmarRoot;

const std::string kAlive =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nQuillmar is alive.";

// A root whose refresh check does nothing and whose scripts are in place.
struct ReadyRoot : QuillmarRoot {
  ReadyRoot() {
    writeFreshStamp();
    writeResource("scripts/process-page.lua", "return function(t) return t.text end\n");
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A socket listening on every IPv4 interface on some port, as another program would hold it.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot hold a port");
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(Startup, PortErrorsEndTheProgramWithMainError) {
  ReadyRoot root;
  TakenPort taken;
  const std::string p = std::to_string(taken.port);
  struct Case {
    std::string value, error;
  };
  const Case cases[] = {
      {p, "bind 0.0.0.0:" + p + ": Address already in use"},
      {"abc", R"(InternalError "QUILLMAR_PORT is not a whole number: \"abc\"")"},
      {"", R"(InternalError "QUILLMAR_PORT is not a whole number: \"\"")"},
      {"80x", R"(InternalError "QUILLMAR_PORT is not a whole number: \"80x\"")"},
      {"70000", R"(InternalError "QUILLMAR_PORT is not a port number from 1 to 65535: 70000")"},
      {"0", R"(InternalError "QUILLMAR_PORT is not a port number from 1 to 65535: 0")"},
      {"-1", R"(InternalError "QUILLMAR_PORT is not a port number from 1 to 65535: -1")"},
  };
  for (const auto& c : cases) {
    QuillmarProcess program(root, QelTest::withEnv({{"QUILLMAR_PORT", c.value}}, false));
    EXPECT_EQ(program.waitExit(), 1) << c.value;
    EXPECT_EQ(program.out(), "Starting...\nmainError: " + c.error + "\nDone! (main finished)\n") << c.value;
    EXPECT_EQ(program.err(), "") << c.value;
  }
}

TEST(Startup, SignalsEndTheAcceptLoopAsAnError) {
  ReadyRoot root;
  struct Case {
    int signal;
    const char* text;
    int status;
  };
  for (const Case& c : {Case{SIGINT, "interrupted by SIGINT", 130}, Case{SIGTERM, "terminated by SIGTERM", 1}}) {
    QuillmarProcess program(root);
    program.sendSignal(c.signal);
    EXPECT_EQ(program.waitExit(), c.status) << c.text;
    EXPECT_EQ(program.out(), std::string("Starting...\nmainError: ") + c.text + "\nDone! (main finished)\n");
  }
}

// The soft and hard limits of open descriptors of a running process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Startup, RaisesTheSoftDescriptorLimitToTheHardOne) {
  ReadyRoot root;
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GT(ours.rlim_max, rlim_t(256));
  // The program inherits a soft limit far below the hard one.
  rlimit lowered{256, ours.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto program = std::make_unique<QuillmarProcess>(root, QelTest::withEnv({}, false));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(program->waitServing());
  const std::string hard = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
  EXPECT_EQ(openFileLimits(program->pid()), std::make_pair(hard, hard));
}

TEST(Startup, MissingPageScriptPrintsTheTwoWarningsAndStartsAnyway) {
  const std::string warning =
      "WARNING: Trying to start without required files in the \"scripts\" directory.\n"
      "         Did you unzip the files correctly?\n";
  struct Case {
    const char* name;
    std::function<void(const QuillmarRoot&)> prepare;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", [](const QuillmarRoot&) {}, warning},
      {"a folder of that name",
       [](const QuillmarRoot& r) { fs::create_directories(r.resources() + "scripts/process-page.lua"); }, warning},
      {"present", [](const QuillmarRoot& r) { r.writeResource("scripts/process-page.lua", "x"); },
       "Starting...\n"},
  };
  for (const auto& c : cases) {
    QuillmarRoot root;
    root.writeFreshStamp();
    fs::remove_all(root.resources() + "scripts/process-page.lua");
    c.prepare(root);
    QuillmarProcess program(root);
    EXPECT_EQ(QelTest::rawExchange(program.port(), QelTest::getRequest("/quillmar-test")), kAlive) << c.name;
    program.waitForOutput(c.expected);  // the lines come before the answer, our reader of them may not
    EXPECT_EQ(program.out(), c.expected) << c.name;
  }
}

// Child processes of `pid`, running or ended and not reaped (zombies).
int childProcesses(pid_t pid) {
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = readFile(entry.path().string() + "/stat");
    } catch (const std::exception&) {
      continue;  // that process ended while its file was read ("No such process")
    }
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == pid) ++children;
  }
  return children;
}

// A recording xdg-open first on PATH: each call appends its arguments, one a line.
struct FakeBrowser {
  explicit FakeBrowser(const QuillmarRoot& root) : calls(root.path() + "xdg-open-calls") {
    fs::create_directories(root.path() + "fakebin");
    std::string script = root.path() + "fakebin/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << calls << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    path = root.path() + "fakebin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  std::string calls, path;
};

TEST(Startup, BrowserOpensOnTheLocalServerUnlessTheSettingIsZero) {
  ReadyRoot root;
  FakeBrowser browser(root);
  struct Case {
    std::optional<std::string> setting;
    bool opens;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"", true}, Case{"1", true}, Case{" 0", true}, Case{"0", false}}) {
    const std::string name = c.setting ? "\"" + *c.setting + "\"" : "unset";
    fs::remove(browser.calls);
    QuillmarProcess program(root,
                            QelTest::withEnv({{"QUILLMAR_LAUNCH_BROWSER", c.setting}, {"PATH", browser.path}}));
    const std::string expected = "http://localhost:" + std::to_string(program.port()) + "/\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.opens ? 10000 : 300);
    while (readFile(browser.calls) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(browser.calls), c.opens ? expected : "") << name;
    if (c.opens) {  // the recorder has ended: it must not stay behind as a zombie
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
      while (childProcesses(program.pid()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(childProcesses(program.pid()), 0) << name;
    }
  }
}

TEST(Startup, BrowserMissingFromPathIsSilent) {
  ReadyRoot root;
  fs::create_directories(root.path() + "emptybin");
  QuillmarProcess program(
      root, QelTest::withEnv({{"QUILLMAR_LAUNCH_BROWSER", std::nullopt}, {"PATH", root.path() + "emptybin"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(QelTest::rawExchange(program.port(), QelTest::getRequest("/quillmar-test")), kAlive);
  program.waitForOutput("Starting...\n");
  EXPECT_EQ(program.out(), "Starting...\n");
  EXPECT_EQ(program.err(), "");
}

TEST(Startup, MissingResourceFolderIsReportedOnStandardError) {
  QuillmarRoot root;
  fs::remove_all(root.resources());
  QuillmarProcess program(root, QelTest::withEnv({}, false));
  EXPECT_EQ(program.waitExit(), 1);
  EXPECT_EQ(program.out(), "");
  EXPECT_EQ(program.err(), "quillmar: cannot enter the resource folder " + root.path() +
                               "bin/../Resources: No such file or directory\n");
}

}  // namespace
