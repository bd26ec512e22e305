// The text logs and timing lines. Actions are queued on private queues and run here,
// one after another, as the log-writer thread would run them; files go to a private
// temporary folder (the one working-directory test changes into it and back).
#include "Logging/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Qel/Util.h"
#include "QuillmarServer/LogQueues.h"
#include "support/FileEvents.h"
#include "support/TestContext.h"

namespace {

using Qel::RefType;
using Qel::UtcTime;

// 2026-12-21 10:05:22 UTC
constexpr int64_t kBase = 1797847522LL * 1000000;

// Shared setup for the text log tests. A logging call only queues an action; `file` then runs what
// is queued and reads back the result. The folder and the clock are settings of the Logging
// module, not of this object, so they are shared by the whole process and two of these tests
// cannot run at once in it.
class TextLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillmar-logs-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array. A failed
    // assertion leaves SetUp at once, but TearDown still runs.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Logging::testing::setLogDirectory(dir_);
    now_ = std::make_shared<std::atomic<int64_t>>(kBase);
    // The clock captures this copy of the pointer instead of the fixture, so it keeps the counter
    // alive by itself.
    auto now = now_;
    Logging::testing::setClock([now] { return UtcTime{now->load()}; });

    // The ordinary log and the HTTP log get a queue each, so a test can tell which one a line went
    // to.
    ref_ = QelTest::TestContext()
               .logQueues(std::make_shared<Qel::BlockingQueue<Qel::LogAction>>(),
                          std::make_shared<Qel::BlockingQueue<Qel::LogAction>>())
               .build();
  }
  // The settings outlive the test, so they are cleared before the folder they point to is removed.
  void TearDown() override {
    Logging::testing::setLogDirectory("");
    Logging::testing::setClock(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Test time stands still except when a test moves it, which makes every printed time and
  // duration exact.
  void advanceMicros(int64_t us) { now_->fetch_add(us); }
  int64_t depth() const { return ref_.otherstuff.timingDepth->load(); }

  // Runs every queued action of both queues, as the writer thread would.
  void flush() {
    // The log queue is emptied before the HTTP queue, so order is kept within a queue but not
    // between the two. Going through `ref_` also picks up a queue that a test has put in place of
    // the first one.
    for (auto* q : {&ref_.logstuff.logQueue, &ref_.logstuff.httpLogQueue}) {
      while (auto a = (*q)->tryPop()) QuillmarServer::runLogAction(*a);
    }
  }
  // Runs the queued actions first, so the text includes all that was logged so far. A file that
  // does not exist reads as empty text, so comparing with "" also covers a file that was never
  // created.
  std::string file(const std::string& name) {
    flush();
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::shared_ptr<std::atomic<int64_t>> now_;
  RefType ref_;
};

TEST_F(TextLogs, TopLevelIntervalLinesHaveNoColonAndOneBlankAfterThePaddedTime) {
  // The action moves the clock by 1500 microseconds, so the end line shows .0015 seconds, without
  // trailing zeros, and 1.5ms. The start line has the time from before the move although both
  // lines are written later: times are taken when a line is queued.
  int r = Logging::log_time_interval(ref_, "make ref for: /main.php", [&] {
    advanceMicros(1500);
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(depth(), 0);
  // The time text is 23 characters, padded to 35.
  EXPECT_EQ(file("timing-log.txt"),
            "  [2026-12-21 10:05:22 UTC             >] make ref for: /main.php\n"
            "  [2026-12-21 10:05:22.0015 UTC        <] make ref for: /main.php (    1.5ms)\n");
}

TEST_F(TextLogs, ResultsPassThroughWhateverTheirKind) {
  // A unique_ptr cannot be copied, so this compiles only if the result is moved or passed straight
  // through.
  auto moved = Logging::log_time_interval(ref_, "a", [] { return std::make_unique<int>(4); });
  EXPECT_EQ(*moved, 4);
  int target = 1;
  // The addresses are compared because a wrapper that returned by value would give an equal number
  // but lose the reference.
  int& same = Logging::lua_log_line(ref_, "b", [&]() -> int& { return target; });
  EXPECT_EQ(&same, &target);
  Logging::log_http("c", [] {});
}

// The depth is raised before the action runs, so it is 3 inside the innermost one, while the lines
// of `c` carry two colons for `a` and `b`. The end line has as many colons as its start line.
TEST_F(TextLogs, NestedIntervalsCarryOneColonPerEnclosingInterval) {
  Logging::log_time_interval(ref_, "a", [&] {
    Logging::log_time_interval(ref_, "b",
                               [&] { Logging::log_time_interval(ref_, "c", [&] { EXPECT_EQ(depth(), 3); }); });
  });
  EXPECT_EQ(depth(), 0);
  // The 23-character time is padded to 35, which leaves 12 blanks; the separate blank before the
  // colons comes on top.
  std::string t(12, ' ');
  EXPECT_EQ(file("timing-log.txt"), "  [2026-12-21 10:05:22 UTC" + t + " >] a\n" + "  [2026-12-21 10:05:22 UTC" +
                                        t + " :>] b\n" + "  [2026-12-21 10:05:22 UTC" + t + " ::>] c\n" +
                                        "  [2026-12-21 10:05:22 UTC" + t + " ::<] c (    0.0ms)\n" +
                                        "  [2026-12-21 10:05:22 UTC" + t + " :<] b (    0.0ms)\n" +
                                        "  [2026-12-21 10:05:22 UTC" + t + " <] a (    0.0ms)\n");
}

// The time gets microsecond digits only as needed, and the duration is rounded to one decimal: 260
// microseconds give 0.3ms, and 999999 give 1000.0ms, which just fills the 7-character field.
TEST_F(TextLogs, TimePaddingAndMillisecondWidths) {
  struct Case {
    int64_t startOffset, durationUs;
    const char* startLine;
    const char* endLine;
  };
  const Case kCases[] = {
      // 30-character time: 5 blanks of padding.
      {123456, 260, "  [2026-12-21 10:05:22.123456 UTC      >] x",
       "  [2026-12-21 10:05:22.123716 UTC      <] x (    0.3ms)"},
      // Two minutes: the 7-character field grows to 8.
      {0, 120000000, "  [2026-12-21 10:05:22 UTC             >] x",
       "  [2026-12-21 10:07:22 UTC             <] x (120000.0ms)"},
      {500000, 999999, "  [2026-12-21 10:05:22.5 UTC           >] x",
       "  [2026-12-21 10:05:23.499999 UTC      <] x ( 1000.0ms)"},
  };
  for (const auto& c : kCases) {
    // Storing the time, not adding to it, drops what the previous case added to the clock.
    now_->store(kBase + c.startOffset);
    Logging::log_time_interval(ref_, "x", [&] { advanceMicros(c.durationUs); });
    EXPECT_EQ(file("timing-log.txt"), std::string(c.startLine) + "\n" + c.endLine + "\n");
    // Log files are appended to, so without this the next case would also read the lines of this
    // one.
    std::filesystem::remove(dir_ + "/timing-log.txt");
  }
}

TEST_F(TextLogs, FailingIntervalPrintsConsoleLineWritesNoEndLineAndRestoresDepth) {
  // Nothing is flushed before the capture ends, so the console line has to be printed at the
  // moment of failure and not through the queue.
  testing::internal::CaptureStdout();
  Logging::log_time_interval(ref_, "outer", [&] {
    // The error is caught inside the outer interval, which therefore ends normally. The depth must
    // be back at 1 here, with only `outer` still open, or `next` would be printed with one colon
    // too many.
    EXPECT_THROW(Logging::log_time_interval(ref_, "failing", [&]() -> int { throw Qel::InternalError("boom"); }),
                 Qel::InternalError);
    EXPECT_EQ(depth(), 1);
    Logging::log_time_interval(ref_, "next", [] {});
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "log:failing exception: InternalError \"boom\"\n");
  EXPECT_EQ(depth(), 0);
  std::string log = file("timing-log.txt");
  EXPECT_NE(log.find(" :>] failing\n"), std::string::npos);
  EXPECT_EQ(log.find(" :<] failing"), std::string::npos);
  EXPECT_NE(log.find(" :>] next\n"), std::string::npos);  // the next one is at depth 1 again
  EXPECT_NE(log.find(" :<] next ("), std::string::npos);
}

// The caller must be able to catch the exact type, so the error may not be wrapped or replaced on
// its way out. The console text depends on the type: this one prints its bare message, while an
// InternalError prints its type name and quoted text.
TEST_F(TextLogs, ErrorsPassThroughUnchangedInKind) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(Logging::log_time_interval(ref_, "l", [] { throw Qel::NotLoggedInException(); }),
               Qel::NotLoggedInException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log:l exception: Not logged in\n");
}

TEST_F(TextLogs, NegativeDepthNeitherCrashesNorSinksFurther) {
  // The request worker resets the shared counter while a fetch thread is still inside
  // an interval; when that interval ends the counter must stay at 0.
  Logging::log_time_interval(ref_, "fetch", [&] { ref_.otherstuff.timingDepth->store(0); });
  EXPECT_EQ(depth(), 0);

  // A negative depth must print like depth 0, with no colons. Only a lower bound is checked
  // afterwards, so the counter may stay at -3 or recover.
  ref_.otherstuff.timingDepth->store(-3);  // forced from outside
  Logging::log_time_interval(ref_, "forced", [] {});
  EXPECT_GE(depth(), -3);
  std::string log = file("timing-log.txt");
  EXPECT_NE(log.find("UTC             >] forced\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UTC             <] forced ("), std::string::npos) << log;
}

// These lines have no time and no brackets. A URI is printed bare, while a string is printed in
// quotes with its inner quotes escaped, so a\"b takes four characters between the outer quotes.
TEST_F(TextLogs, LogTimeUrlWritesLabelAndPrintedValue) {
  Logging::log_time_url(ref_, "request", Qel::mkuri("/main.php?x=1"));
  Logging::log_time_url(ref_, "text", std::string("a\"b"));
  EXPECT_EQ(file("timing-log.txt"), "request: /main.php?x=1\ntext: \"a\\\"b\"\n");
}

// A Lua line is written once, after the action, since it begins with the duration; an action that
// throws therefore leaves no trace. The number field is 8 characters here, one more than in the
// timing log: 12345678 microseconds become 12345.7 with one blank before it.
TEST_F(TextLogs, LuaLineTimesTheActionAndWritesNothingWhenItFails) {
  std::string r = Logging::lua_log_line(ref_, "get_state(\"x\")", [&] {
    advanceMicros(12345678);
    return std::string("v");
  });
  EXPECT_EQ(r, "v");
  EXPECT_THROW(Logging::lua_log_line(ref_, "failing", []() -> int { throw std::runtime_error("e"); }),
               std::runtime_error);
  EXPECT_EQ(file("lua-log.txt"), "[ 12345.7ms] get_state(\"x\")\n");
  EXPECT_EQ(file("timing-log.txt"), "");
}

// A label's lines are the same bytes as a text's, in queue order among them; each goes
// to the folder set when it was queued, also after the label is gone.
TEST_F(TextLogs, LabelledLuaLinesMatchTextLinesAndKeepTheirFolder) {
  std::string other = dir_ + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  {
    Logging::LuaLogLabel label("get_item_data_by_name");
    // The copy is used after the folder changes, to show that it follows the setting just as the
    // label it came from does.
    Logging::LuaLogLabel copy = label;
    EXPECT_EQ(Logging::lua_log_line(ref_, label,
                                    [&] {
                                      advanceMicros(1500);
                                      return 3;
                                    }),
              3);
    Logging::lua_log_line(ref_, "get_item_data_by_name", [&] { advanceMicros(1500); });
    // The failed call must add no line, so the first file ends up with three lines from four
    // calls.
    EXPECT_THROW(Logging::lua_log_line(ref_, label, []() -> int { throw std::runtime_error("e"); }),
                 std::runtime_error);
    // The lines above are still queued at this point. They must stay bound to the old folder,
    // while the next two, through the copy and through the label, go to the new one.
    Logging::testing::setLogDirectory(other);
    Logging::lua_log_line(ref_, copy, [&] { advanceMicros(260); });
    Logging::lua_log_line(ref_, label, [] {});
    Logging::testing::setLogDirectory(dir_);
    // Going back to the first folder checks that a label follows each change and not just the
    // first. 123456789 microseconds round to 123456.8, which fills the 8-character field with no
    // blank.
    Logging::lua_log_line(ref_, label, [&] { advanceMicros(123456789); });
  }
  // The label and its copy are destroyed by now and the actions run only here, so each action must
  // own or share the text and the path it needs.
  EXPECT_EQ(file("lua-log.txt"),
            "[     1.5ms] get_item_data_by_name\n"
            "[     1.5ms] get_item_data_by_name\n"
            "[123456.8ms] get_item_data_by_name\n");
  // The call to `file` above has already run the actions for both folders, so this one can be read
  // directly.
  std::ifstream in(other + "/lua-log.txt", std::ios::binary);
  std::stringstream moved;
  moved << in.rdbuf();
  EXPECT_EQ(moved.str(), "[     0.3ms] get_item_data_by_name\n[     0.0ms] get_item_data_by_name\n");
}

// Threads sharing one label while the folder changes under them: every line is written
// once, whole, in one of the folders.
TEST_F(TextLogs, OneLabelSharedByThreadsWhileTheFolderChanges) {
  std::string other = dir_ + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  const Logging::LuaLogLabel label("shared");
  constexpr int kThreads = 3, kLines = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The clock does not move, so each of these lines has the same bytes, which the check at the
      // end depends on.
      for (int i = 0; i < kLines; ++i) Logging::lua_log_line(ref_, label, [] {});
      done.fetch_add(1);
    });
  // Flips the folder while the threads log, starting with `other`. The limit of 1000 ends the loop
  // even if the threads are slow; they are joined before anything is read.
  for (int i = 0; i < 1000 && done.load() < kThreads; ++i) Logging::testing::setLogDirectory(i % 2 ? dir_ : other);
  for (auto& t : threads) t.join();
  Logging::testing::setLogDirectory(dir_);
  std::string both = file("lua-log.txt");
  std::ifstream in(other + "/lua-log.txt", std::ios::binary);
  std::stringstream moved;
  moved << in.rdbuf();
  both += moved.str();
  std::string line = "[     0.0ms] shared\n";
  size_t count = 0;
  // All lines have one length, so the joined text is checked in steps of that length. A torn or
  // mixed line, or a cut-off end, fails at its offset. The count must then be 3 * 200 = 600, so
  // none is lost or doubled.
  for (size_t p = 0; p < both.size(); p += line.size(), ++count)
    ASSERT_EQ(both.compare(p, line.size(), line), 0) << both.substr(p, 40);
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

TEST_F(TextLogs, LuaLineReportsItsOwnWriteFailure) {
  // This folder is never created, so opening the file fails, but only when the action runs; the
  // logging call itself succeeds.
  Logging::testing::setLogDirectory(dir_ + "/missing");
  Logging::lua_log_line(ref_, "x", [] {});
  testing::internal::CaptureStdout();
  flush();
  std::string out = testing::internal::GetCapturedStdout();
  // With start position 0, rfind tests for a prefix, which leaves the system's own error text
  // open.
  EXPECT_EQ(out.rfind("lua_log_line error:" + dir_ + "/missing/lua-log.txt", 0), 0u) << out;
  // The action handles its own error, so the writer must not report the same failure a second
  // time.
  EXPECT_EQ(out.find("writelog error"), std::string::npos);
}

TEST_F(TextLogs, LabelledLuaLineReportsItsOwnWriteFailure) {
  Logging::testing::setLogDirectory(dir_ + "/missing");
  // The temporary label is gone at the end of this statement, before the action runs and has to
  // name the file in its error.
  Logging::lua_log_line(ref_, Logging::LuaLogLabel("x"), [] {});
  testing::internal::CaptureStdout();
  flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("lua_log_line error:" + dir_ + "/missing/lua-log.txt", 0), 0u) << out;
  EXPECT_EQ(out.find("writelog error"), std::string::npos);
}

// Unlike the Lua lines, these three kinds let the error leave the action, and whatever runs the
// action prints it. One line of each kind gives three reports.
TEST_F(TextLogs, OtherLogsReportWriteFailuresThroughTheWriter) {
  Logging::testing::setLogDirectory(dir_ + "/missing");
  Logging::write_timing_log(ref_, "line");
  Logging::log_http_timing(ref_, "/main.php", UtcTime{0}, UtcTime{1000});
  Logging::log_downloaded_file(ref_, Qel::mkuri("/main.php"), std::nullopt);
  testing::internal::CaptureStdout();
  flush();
  std::string out = testing::internal::GetCapturedStdout();
  size_t count = 0;
  // Stepping `p` past the start of a match keeps find from returning the same one forever.
  for (size_t p = 0; (p = out.find("writelog error: ", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 3u) << out;
}

TEST_F(TextLogs, HttpLineGoesToTheHttpQueueOnly) {
  ref_.logstuff.logQueue = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  // This is a second pointer to the same queue, not a copy. Its size has to be checked before
  // `file` is called, because that empties the queue and would hide a misplaced line.
  auto discarded = ref_.logstuff.logQueue;
  Logging::log_http_timing(ref_, "/main.php [(\"a\",\"1\")]", UtcTime{kBase}, UtcTime{kBase + 2500});
  // The end lies 100 microseconds before the start; the duration keeps its sign and prints as
  // -0.1ms.
  Logging::log_http_timing(ref_, "/late.php", UtcTime{kBase}, UtcTime{kBase - 100});
  EXPECT_EQ(discarded->size(), 0u);
  EXPECT_EQ(file("http-log.txt"), "[     2.5ms] /main.php [(\"a\",\"1\")]\n[    -0.1ms] /late.php\n");
}

// A string is printed in quotes and a URI without. A missing form prints as Nothing, a present one
// as Just with its fields in order. The password field keeps its name and place, but its value is
// emptied.
TEST_F(TextLogs, DownloadedFileLines) {
  Logging::log_downloaded_file(ref_, std::string("proxy:/main.php"), std::nullopt);
  Logging::log_downloaded_file(ref_, Qel::mkuri("/main.php"), std::nullopt);
  Logging::log_downloaded_file(ref_, std::string("proxy:/login.php"),
                               Qel::FormParams{{"loginname", "Me"}, {"password", "s3cret"}, {"x", "y"}});
  std::string log = file("files-downloaded.txt");
  EXPECT_EQ(log,
            "\"proxy:/main.php\"  Nothing\n"
            "/main.php  Nothing\n"
            "\"proxy:/login.php\"  Just [(\"loginname\",\"Me\"),(\"password\",\"\"),(\"x\",\"y\")]\n");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Both variants pass results and errors through and print the error at once under the same prefix.
// Neither queues a line, so both files stay empty.
TEST_F(TextLogs, LogHttpPrintsAndRethrowsTheSameError) {
  EXPECT_EQ(Logging::log_http("HTTP head", [] { return 5; }), 5);
  testing::internal::CaptureStdout();
  EXPECT_THROW(Logging::log_http("HTTP head", [] { throw Qel::SystemError("Connection reset"); }),
               Qel::SystemError);
  EXPECT_THROW(Logging::log_http_default("HTTP body", []() -> int { throw Qel::InternalError("x"); }),
               Qel::InternalError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "log_http:HTTP head exception: Connection reset\n"
            "log_http:HTTP body exception: InternalError \"x\"\n");
  EXPECT_EQ(file("timing-log.txt") + file("http-log.txt"), "");
}

// ---------------------------------------------------------------------------------
// Batches, as the log writer runs them: every queued action inside one LogBatch.

std::vector<std::string>* batchFailures = nullptr;  // where `recordFailure` puts them
// Usable only between SetUp and TearDown of the batch fixture; outside them the pointer is null.
void recordFailure(const std::string& error) { batchFailures->push_back(error); }

// Runs the same queued actions inside a LogBatch, which collects their lines and writes them
// together. Results are read with `read`, since `file` would first run leftover actions outside a
// batch.
class TextLogBatches : public TextLogs {
 protected:
  void SetUp() override {
    TextLogs::SetUp();
    batchFailures = &failures_;
  }
  void TearDown() override {
    // Cleared first, so the pointer never refers to the vector of a fixture that is gone.
    batchFailures = nullptr;
    TextLogs::TearDown();
  }
  // Queues lines for all four files, interleaved, `tag` in each.
  void queueMixed(const std::string& tag) {
    Logging::write_timing_log(ref_, tag + " t1");
    Logging::lua_log_line(ref_, tag + " l1", [] {});
    Logging::log_downloaded_file(ref_, Qel::mkuri("/" + tag), std::nullopt);
    Logging::write_timing_log(ref_, tag + " t2");
    Logging::log_http_timing(ref_, tag + " h1", UtcTime{0}, UtcTime{0});
    Logging::lua_log_line(ref_, Logging::LuaLogLabel(tag + " l2"), [] {});
    Logging::write_timing_log(ref_, tag + " t3");
  }
  // Runs everything queued inside one batch; what it did to the files, by name.
  std::map<std::string, QelTest::FileEvents::Counts> runBatch() {
    // The watch starts before the batch, so a file touched too early, while the actions run, is
    // noticed as well.
    QelTest::FileEvents events(dir_);
    Logging::LogBatch batch(recordFailure);
    for (auto* q : {&ref_.logstuff.logQueue, &ref_.logstuff.httpLogQueue})
      while (auto a = (*q)->tryPop()) QuillmarServer::runLogAction(*a);
    held_ = !events.counts().empty();
    // Written explicitly so that the file work is done before the counts are taken; leaving it to
    // the end of the batch's scope would be too late for the return value.
    batch.write();
    return events.counts();
  }
  // Runs no actions, so it shows just what the batches have written so far.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> failures_;
  bool held_ = false;  // whether a file was touched before the batch was written
};

TEST_F(TextLogBatches, EachFileIsWrittenOnceWithItsLinesInQueueOrder) {
  queueMixed("a");
  queueMixed("b");
  std::map<std::string, QelTest::FileEvents::Counts> events = runBatch();
  EXPECT_FALSE(held_);                              // nothing reached a file while the actions ran
  const QelTest::FileEvents::Counts once{1, 1, 1};  // one open, one write and one close
  // Comparing the whole map also rules out events on any other file in the folder.
  EXPECT_EQ(events, (std::map<std::string, QelTest::FileEvents::Counts>{{"timing-log.txt", once},
                                                                        {"lua-log.txt", once},
                                                                        {"http-log.txt", once},
                                                                        {"files-downloaded.txt", once}}));
  EXPECT_EQ(read("timing-log.txt"), "a t1\na t2\na t3\nb t1\nb t2\nb t3\n");
  EXPECT_EQ(read("lua-log.txt"), "[     0.0ms] a l1\n[     0.0ms] a l2\n[     0.0ms] b l1\n[     0.0ms] b l2\n");
  EXPECT_EQ(read("http-log.txt"), "[     0.0ms] a h1\n[     0.0ms] b h1\n");
  EXPECT_EQ(read("files-downloaded.txt"), "/a  Nothing\n/b  Nothing\n");
  EXPECT_EQ(failures_, std::vector<std::string>{});
}

// A line of a large form post is held as it came rather than copied in with the short
// ones, and still keeps its place: one write for the file, the password masked.
TEST_F(TextLogBatches, ALongLineKeepsItsPlaceInItsFilesOneWrite) {
  const std::string big(200 * 1024, 'x');
  Logging::log_downloaded_file(ref_, Qel::mkuri("/a"), std::nullopt);
  Logging::log_downloaded_file(ref_, Qel::mkuri("/big"), Qel::FormParams{{"password", "secret"}, {"data", big}});
  // A short line after the long one shows that the order holds on both sides of it.
  Logging::log_downloaded_file(ref_, Qel::mkuri("/b"), Qel::FormParams{{"c", "1"}});
  std::map<std::string, QelTest::FileEvents::Counts> events = runBatch();
  EXPECT_EQ(events["files-downloaded.txt"], (QelTest::FileEvents::Counts{1, 1, 1}));
  // Compared inside EXPECT_TRUE, so a failure does not print the 200 KiB text.
  EXPECT_TRUE(read("files-downloaded.txt") == "/a  Nothing\n/big  Just [(\"password\",\"\"),(\"data\",\"" + big +
                                                  "\")]\n/b  Just [(\"c\",\"1\")]\n");
}

// Each batch opens its files by name again. A handle kept from the first batch would go on writing
// to the renamed or deleted file. The HTTP log is left alone, so there the second batch appends.
TEST_F(TextLogBatches, AFileMovedOrDeletedIsCreatedAgainByTheNextBatch) {
  queueMixed("a");
  runBatch();
  std::filesystem::rename(dir_ + "/timing-log.txt", dir_ + "/timing-log.old");
  std::filesystem::remove(dir_ + "/lua-log.txt");
  queueMixed("b");
  runBatch();
  EXPECT_EQ(read("timing-log.old"), "a t1\na t2\na t3\n");
  EXPECT_EQ(read("timing-log.txt"), "b t1\nb t2\nb t3\n");
  EXPECT_EQ(read("lua-log.txt"), "[     0.0ms] b l1\n[     0.0ms] b l2\n");
  EXPECT_EQ(read("http-log.txt"), "[     0.0ms] a h1\n[     0.0ms] b h1\n");
}

// One batch per thread: a second one is refused and the open one keeps the lines; once
// it is gone, a new one opens.
TEST_F(TextLogBatches, ASecondBatchOnTheSameThreadIsRefused) {
  {
    Logging::LogBatch batch(recordFailure);
    // The refused constructor must leave the open batch registered, or the actions below would
    // write straight to the files.
    EXPECT_THROW(Logging::LogBatch inner(recordFailure), Qel::InternalError);
    queueMixed("a");
    for (auto* q : {&ref_.logstuff.logQueue, &ref_.logstuff.httpLogQueue})
      while (auto a = (*q)->tryPop()) QuillmarServer::runLogAction(*a);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/timing-log.txt"));
  }
  // No write was called, so the lines reach the file when the batch is destroyed at the end of the
  // block.
  EXPECT_EQ(read("timing-log.txt"), "a t1\na t2\na t3\n");
  queueMixed("b");
  runBatch();
  EXPECT_EQ(read("timing-log.txt"), "a t1\na t2\na t3\nb t1\nb t2\nb t3\n");
}

// A file that cannot be opened, and one that cannot be written: each of their lines is
// reported once, as it would be alone; the other files get all their lines.
TEST_F(TextLogBatches, AFileThatFailsLosesOnlyItsOwnLines) {
  // A directory in place of the file makes opening fail, while the link to /dev/full opens but
  // fails on every write with no space left. Removing the folder later deletes the link and not
  // its target.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/lua-log.txt"));
  std::filesystem::create_symlink("/dev/full", dir_ + "/timing-log.txt");
  queueMixed("a");
  testing::internal::CaptureStdout();
  runBatch();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string timingError = dir_ + "/timing-log.txt: write: No space left on device";
  // The batch tries the timing lines together, but the failure is reported once for each of the
  // three. The two Lua lines print their own message instead and never reach `recordFailure`.
  EXPECT_EQ(failures_, std::vector<std::string>(3, timingError));
  const std::string luaError = "lua_log_line error:" + dir_ + "/lua-log.txt: openFile: Is a directory\n";
  EXPECT_EQ(out, luaError + luaError);
  EXPECT_EQ(read("http-log.txt"), "[     0.0ms] a h1\n");
  EXPECT_EQ(read("files-downloaded.txt"), "/a  Nothing\n");
}

// The values are compared exactly, not within a tolerance, so one microsecond must give the very
// double that 0.001 stands for. An end before the start gives a negative result.
TEST(ElapsedMs, ExactAtMicrosecondsAndSigned) {
  EXPECT_EQ(Logging::elapsed_ms(UtcTime{1000}, UtcTime{2500}), 1.5);
  EXPECT_EQ(Logging::elapsed_ms(UtcTime{2500}, UtcTime{1000}), -1.5);
  EXPECT_EQ(Logging::elapsed_ms(UtcTime{0}, UtcTime{1}), 0.001);
  EXPECT_EQ(Logging::elapsed_ms(UtcTime{kBase}, UtcTime{kBase + 120000000}), 120000.0);
}

TEST(DebugPrint, PrintsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Logging::debug_print(RefType{}, "trace");
  Logging::debug_print_text("trace");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Without a folder set, the files are named by their bare names: the working directory.
TEST_F(TextLogs, DefaultFolderIsTheWorkingDirectory) {
  Logging::testing::setLogDirectory("");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Logging::write_timing_log(ref_, "here");
  // The bare file name is resolved when the file is opened, so the action must run before the
  // working directory is changed back.
  flush();
  std::filesystem::current_path(old);
  std::ifstream in(dir_ + "/timing-log.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "here");
}

// Detached threads (reply and fetch threads) may still log while the process exits:
// the module's settings must outlive the static objects destroyed at exit.
TEST(TextLogsAtExit, ThreadStillLoggingWhileTheProcessExits) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test passes only if the child ends with code 0; a crash of the thread during exit would
  // end it by a signal.
  EXPECT_EXIT(
      {
        // A folder longer than the short-string buffer and a clock held on the heap, so
        // that a destroyed setting is freed memory.
        Logging::testing::setLogDirectory("/tmp/quillmar-logs-that-do-not-exist-at-all");
        auto base = std::make_shared<int64_t>(kBase);
        Logging::testing::setClock([base] { return UtcTime{*base}; });
        RefType ref = QelTest::TestContext().build();
        auto started = std::make_shared<std::atomic<bool>>(false);
        std::thread([ref, started] {
          for (;;) {
            Logging::log_time_interval(ref, "step", [] {});
            // Actions are taken off and dropped, so the queue cannot grow without end and no file
            // is opened.
            while (ref.logstuff.logQueue->tryPop()) {
            }
            started->store(true);
          }
        }).detach();
        while (!started->load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
