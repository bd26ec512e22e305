// The "/custom-logs" page: the file-name parse, the list page byte for byte, and the
// report driver (which log it opens, the copy, the report file, what a refused or
// failing report leaves behind).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LogFixture.h"
#include "LogParser/LogList.h"
#include "LogParser/LogReport.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "StoreFixture.h"
#include "support/CaptureStdout.h"

namespace {

using namespace LogParser;
using logtest::readBytes;
using logtest::writeBytes;

// Each test fills a logs folder through the fixture, calls custom_logs_page, and compares the
// returned text, the console and the files left in the working directory. Called without a stem
// the page is the list, for which one-byte files from touch are enough; called with a stem it is a
// report, which needs the real databases made by sampleLog. The helper report returns page and
// console together, and expectedConsole builds the matching console text. The last test leaves the
// page aside and puts a plain SQLite reader against the log workers, to show how a writer behaves
// while a log is being read.
const std::string kHeader =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
    "are still being developed.<table>\n";
const std::string kFooter = "</table></body></html>";

TEST(ParseLogFileName, NamesAndNonNames) {
  struct Case {
    const char* file;
    // No value means that the name is not taken for a log at all.
    std::optional<ListedLog> log;
  };
  // The last hyphen before the digits parts name and number, so "-1-2" is the name "-1" with
  // number 2 and "x--3" is "x-" with 3. "-3" is refused because nothing is left for the name.
  // Leading zeros are dropped: "007" reads as 7.
  const Case cases[] = {
      {"Bob-3.ascension-log.sqlite3", ListedLog{"Bob", 3, false}},
      {"Bob-3.ascension-log.sqlite3.bz2", ListedLog{"Bob", 3, true}},
      {"a-b-12.ascension-log.sqlite3", ListedLog{"a-b", 12, false}},
      {"x-007.ascension-log.sqlite3", ListedLog{"x", 7, false}},
      {"a+b c&d-1.ascension-log.sqlite3", ListedLog{"a+b c&d", 1, false}},
      {"-1-2.ascension-log.sqlite3", ListedLog{"-1", 2, false}},
      {"x-99999999999999999999.ascension-log.sqlite3", std::nullopt},  // no whole number
      {"x.ascension-log.sqlite3", std::nullopt},
      {"-3.ascension-log.sqlite3", std::nullopt},
      {"x-3Xascension-log.sqlite3", std::nullopt},  // matched only through a dot
      {"x-3.ascension-logXsqlite3", std::nullopt},
      {"x-3.ascension-log.sqlite3Xbz2", std::nullopt},
      {"x-3.ascension-log.sqlite3-journal", std::nullopt},
      {"x-3.ascension-log.sqlite3.bz2.partial-12", std::nullopt},
      {"x--3.ascension-log.sqlite3", ListedLog{"x-", 3, false}},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_file_name(c.file), c.log) << c.file;
  // The stem is built from the parsed number and leaves the archive flag out, so a plain log and
  // its archive share one stem.
  EXPECT_EQ(log_stem(ListedLog{"x", 7, true}), "x-7");
}

TEST(HtmlEscape, TheFiveCharacters) {
  // The byte E9 alone is not valid UTF-8 and must pass through unchanged, since the escape
  // replaces single characters and does not decode the text.
  EXPECT_EQ(html_escape("a<b>&\"c'd\xe9"), "a&lt;b&gt;&amp;&quot;c&#39;d\xe9");
}

class LogListTest : public logtest::StoreFixture {
 protected:
  // One byte of content is enough because the list page goes by file names alone; a report on such
  // a file needs real content from sampleLog.
  void touch(const std::string& fileName) { writeBytes(logPath(fileName), "x"); }

  // The query goes in as it stands, so callers pass it already encoded and with "&amp;" between
  // the parameters.
  static std::string link(const std::string& query, int64_t n) {
    return "<a href=\"custom-logs?" + query + "\">" + std::to_string(n) + "</a>";
  }

  // The missing stem is what asks for the list instead of a report.
  std::string page(const std::string& pwd = "0123abcd") { return custom_logs_page(std::nullopt, pwd); }

  // A small real log: `rows` page loads of one turn each.
  static std::string sampleLog(int rows) {
    logtest::LogDb db;
    for (int i = 0; i < rows; ++i) {
      logtest::Row r;
      // Row i goes from 40+i to 41+i turns, so each row starts where the one before it ended (40
      // to 41, then 41 to 42). Keep the counter from falling: a report fails when it goes down
      // inside a zone.
      r.statusbefore = logtest::Status::usable().set("turnsthisrun", "\"" + std::to_string(40 + i) + "\"").reply();
      r.statusafter = logtest::Status::usable().set("turnsthisrun", "\"" + std::to_string(41 + i) + "\"").reply();
      // The row number in the text lets a test look for the last row and so see that the report
      // reached the end.
      r.pagetext = logtest::monsterPage("monster number " + std::to_string(i));
      db.add(r);
    }
    return readBytes(db.path());
  }

  // Runs the report and gives (page, console).
  std::pair<std::string, std::string> report(const std::string& which, const std::string& pwd = "0123abcd") {
    std::string text;
    std::string console = QelTest::capturedStdout([&] { text = custom_logs_page(which, pwd); });
    return {text, console};
  }

  // The opening is the "processing" line without its line break. The count is that of the rows
  // kept for the report, which makes it a quick check of which file was read when two logs differ
  // in length.
  std::string expectedConsole(const std::string& opening, int rows) {
    return opening + "\n  parsing log\n" + std::string(kTempCopyFile) + " length rsgood: " + std::to_string(rows) +
           "\nlog parsing done!\n";
  }
};

TEST_F(LogListTest, ListPageGroupsSortsAndIgnoresOtherFiles) {
  // The first five names are logs and the last five are not: a journal, two with a letter in place
  // of a dot, one without a number and a text file.
  const std::vector<std::string> files = {"Bob-3.ascension-log.sqlite3",     "Bob-1.ascension-log.sqlite3",
                                          "Bob-2.ascension-log.sqlite3.bz2", "alice-5.ascension-log.sqlite3",
                                          "a-b-12.ascension-log.sqlite3",    "Bob-3.ascension-log.sqlite3-journal",
                                          "x-3Xascension-log.sqlite3",       "x-3.ascension-log.sqlite3Xbz2",
                                          "x.ascension-log.sqlite3",         "notes.txt"};
  // Within a name the numbers fall (3, 2, 1) and an archive is set in small type. Names sort by
  // byte value: "Bob" comes before "a-b" because capitals precede small letters, and "a-b" before
  // "alice" because the hyphen precedes "l".
  const std::string expected =
      kHeader + "<tr><td>Bob</td><td>" + link("which=Bob-3&amp;pwd=0123abcd", 3) + ", <small>" +
      link("which=Bob-2&amp;pwd=0123abcd", 2) + "</small>, " + link("which=Bob-1&amp;pwd=0123abcd", 1) +
      "</td></tr>\n" + "<tr><td>a-b</td><td>" + link("which=a-b-12&amp;pwd=0123abcd", 12) + "</td></tr>\n" +
      "<tr><td>alice</td><td>" + link("which=alice-5&amp;pwd=0123abcd", 5) + "</td></tr>\n" + kFooter;
  // The same page whatever order the files were made in.
  for (bool reversed : {false, true}) {
    // The folder is emptied first because writing over files that exist would not change the order
    // in which they were made.
    for (const auto& e : std::filesystem::directory_iterator(logsFolder())) std::filesystem::remove(e.path());
    // In the reversed pass i = 0 takes the tenth name and i = 9 the first.
    for (size_t i = 0; i < files.size(); ++i) touch(files[reversed ? files.size() - 1 - i : i]);
    EXPECT_EQ(page(), expected) << reversed;
  }
}

TEST_F(LogListTest, AnEmptyFolderGivesTheFrameAlone) {
  EXPECT_EQ(page(), kHeader + kFooter);
  // A folder that holds only foreign files must look like an empty one, without a blank table row.
  touch("readme");
  EXPECT_EQ(page(), kHeader + kFooter);
}

TEST_F(LogListTest, APlainLogAndItsArchiveGiveTwoLinksToOneStem) {
  touch("Bob-2.ascension-log.sqlite3");
  touch("Bob-2.ascension-log.sqlite3.bz2");
  // Both links carry the same address, since the stem does not say which of the two files is
  // meant; only the small type sets the archive apart.
  const std::string plain = link("which=Bob-2&amp;pwd=p", 2), small = "<small>" + plain + "</small>";
  const std::string text = page("p");
  // Their order is the folder listing's (the sort is stable).
  EXPECT_TRUE(text == kHeader + "<tr><td>Bob</td><td>" + plain + ", " + small + "</td></tr>\n" + kFooter ||
              text == kHeader + "<tr><td>Bob</td><td>" + small + ", " + plain + "</td></tr>\n" + kFooter)
      << text;
}

TEST_F(LogListTest, NamesAndPwdAreEncodedInLinksAndEscapedInCells) {
  touch("a+b c&d-3.ascension-log.sqlite3");
  // This name sorts first, because "<" has a lower byte value than "a".
  touch("<i>\"x'-1.ascension-log.sqlite3");
  // Two encodings are stacked in a link. Form encoding comes first: "+" becomes %2B, a blank
  // becomes "+", "&" becomes %26. HTML escaping follows, which is why the apostrophe, left alone
  // by the first step, shows up as "&#39;". The cells get the HTML escape only.
  EXPECT_EQ(page("p&q=1"), kHeader + "<tr><td>&lt;i&gt;&quot;x&#39;</td><td>" +
                               link("which=%3Ci%3E%22x&#39;-1&amp;pwd=p%26q%3D1", 1) + "</td></tr>\n" +
                               "<tr><td>a+b c&amp;d</td><td>" + link("which=a%2Bb+c%26d-3&amp;pwd=p%26q%3D1", 3) +
                               "</td></tr>\n" + kFooter);
}

// ---------------------------------------------------------------------------------
// The report.

TEST_F(LogListTest, APlainLogAndItsArchiveGiveTheSameReportWhichIsSavedAsIs) {
  const std::string log = sampleLog(3);
  writeBytes(logPath("Bob-2.ascension-log.sqlite3"), log);
  // The archive holds the same bytes under another name and number, so equal reports also show
  // that the stem does not enter the page.
  writeBytes(logPath("Carl-4.ascension-log.sqlite3.bz2"), logtest::bzipOneCall(log));

  auto [plain, plainConsole] = report("Bob-2");
  EXPECT_EQ(plainConsole, expectedConsole("processing " + logPath("Bob-2.ascension-log.sqlite3"), 3));
  auto [archived, archivedConsole] = report("Carl-4");
  EXPECT_EQ(archivedConsole,
            expectedConsole("processing compressed " + logPath("Carl-4.ascension-log.sqlite3.bz2"), 3));

  EXPECT_EQ(plain, archived);
  // Three rows are numbered 0 to 2, so this text belongs to the last one.
  EXPECT_NE(plain.find("monster number 2"), std::string::npos);
  // The page ends without a line break, and the comparison below would catch a file writer that
  // adds one.
  EXPECT_NE(plain.back(), '\n');
  EXPECT_EQ(readBytes(workPath("parsed-log-Bob-2.html")), plain);
  EXPECT_EQ(readBytes(workPath("parsed-log-Carl-4.html")), archived);
  // The unpacked archive is the log, byte for byte.
  EXPECT_EQ(readBytes(workPath(kTempCopyFile)), log);
  // Nothing else is left in the working directory.
  std::set<std::string> names;
  // Listing the whole directory also catches leftovers that no other check names, such as a
  // journal beside the copy.
  for (const auto& e : std::filesystem::directory_iterator(workPath("")))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{kTempCopyFile, "parsed-log-Bob-2.html", "parsed-log-Carl-4.html"}));

  // A second report of the same log replaces the file.
  writeBytes(workPath("parsed-log-Bob-2.html"), "stale");
  // The old content is shorter than the report and of another kind, so appending to the file or
  // keeping it would both show.
  EXPECT_EQ(report("Bob-2").first, plain);
  EXPECT_EQ(readBytes(workPath("parsed-log-Bob-2.html")), plain);
}

TEST_F(LogListTest, AStemThatIsNotListedIsRefusedBeforeAnyFileIsTouched) {
  writeBytes(logPath("Bob-2.ascension-log.sqlite3"), sampleLog(1));
  writeBytes(logPath("x.ascension-log.sqlite3"), sampleLog(1));
  // These two contents are markers: if either changes, a refused request got as far as the copy or
  // the report file.
  writeBytes(workPath(kTempCopyFile), "old copy");
  writeBytes(workPath("parsed-log-Bob-2.html"), "old report");
  // A stem must equal a listed one as text. "Bob-02" is refused although its number would read as
  // 2, "x" has a file but no number, and a complete file name is not a stem.
  for (const char* which : {"../x", "", "Bob-3", "Bob-02", "Bob", "x", "Bob-2.ascension-log.sqlite3"}) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(custom_logs_page(std::string(which), "p"), Qel::InternalError) << which;
    // Even the "processing" line is missing, so the refusal comes before a log is chosen.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << which;
  }
  try {
    custom_logs_page(std::string("../x"), "p");
  } catch (const Qel::InternalError& e) {
    // The quotes around the stem are part of the message, and printed() quotes the message as a
    // whole, so the inner ones come out with backslashes. The loop above has already shown that
    // this stem throws.
    EXPECT_EQ(e.printed(), "InternalError \"Not a stored log: \\\"../x\\\"\"");
  }
  EXPECT_EQ(readBytes(workPath(kTempCopyFile)), "old copy");
  EXPECT_EQ(readBytes(workPath("parsed-log-Bob-2.html")), "old report");
}

TEST_F(LogListTest, ThePlainLogIsReportedWhenItsArchiveIsTruncated) {
  const std::string log = sampleLog(2);
  writeBytes(logPath("Bob-2.ascension-log.sqlite3"), log);
  const std::string archive = logtest::bzipOneCall(log);
  // Half an archive cannot be unpacked to the end, so a report that chose it over the plain file
  // would fail here.
  writeBytes(logPath("Bob-2.ascension-log.sqlite3.bz2"), archive.substr(0, archive.size() / 2));
  auto [text, console] = report("Bob-2");
  // The line lacks the word "compressed", which shows that the plain file was the one opened.
  EXPECT_EQ(console, expectedConsole("processing " + logPath("Bob-2.ascension-log.sqlite3"), 2));
  EXPECT_NE(text.find("monster number 1"), std::string::npos);
}

TEST_F(LogListTest, AFileWithLeadingZerosOpensItself) {
  writeBytes(logPath("x-007.ascension-log.sqlite3"), sampleLog(1));
  // The link says x-7 although the file says 007. The file must therefore be found by comparing
  // stems with the folder's entries; a name put together from the stem would point to a file that
  // does not exist.
  EXPECT_EQ(page("p"), kHeader + "<tr><td>x</td><td>" + link("which=x-7&amp;pwd=p", 7) + "</td></tr>\n" + kFooter);
  auto [text, console] = report("x-7");
  EXPECT_EQ(console, expectedConsole("processing " + logPath("x-007.ascension-log.sqlite3"), 1));
  // The report file is named after the stem, without the zeros of the log's name.
  EXPECT_EQ(readBytes(workPath("parsed-log-x-7.html")), text);
}

TEST_F(LogListTest, ANameWithPlusBlankAndAmpersandOpensFromItsOwnLink) {
  // This log has two rows and the next one a single row, so the count on the console tells which
  // was opened.
  writeBytes(logPath("a+b c&d-3.ascension-log.sqlite3"), sampleLog(2));
  writeBytes(logPath("a b c d-3.ascension-log.sqlite3"), sampleLog(1));  // what a raw link would name
  const std::string text = page("p+&q");
  auto hrefs = Qel::matchGroups("href=\"([^\"]*)\"", text);
  // The name with blanks sorts first because a blank has a lower byte value than "+", so the
  // wanted link is the second, at index 1.
  ASSERT_EQ(hrefs.size(), 2u);
  // The browser undoes the HTML escape, then the server the form encoding.
  std::string href = hrefs[1][0];
  // "&amp;" is five characters long. It is the only HTML escape in this link: the "&" of the name
  // and of the pwd are already %26.
  for (size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
  // The link is relative, so a leading slash is added to give the URI parser a path.
  auto params = Qel::queryParams(Qel::mkuri("/" + href));
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0], (std::pair<std::string, std::string>{"which", "a+b c&d-3"}));
  EXPECT_EQ((*params)[1], (std::pair<std::string, std::string>{"pwd", "p+&q"}));
  // The decoded values, not the original ones, go into the report, which closes the circle from
  // link to file.
  auto [report2, console] = report((*params)[0].second, (*params)[1].second);
  EXPECT_EQ(console, expectedConsole("processing " + logPath("a+b c&d-3.ascension-log.sqlite3"), 2));
  EXPECT_EQ(readBytes(workPath("parsed-log-a+b c&d-3.html")), report2);
}

TEST_F(LogListTest, FailuresOfTheCopyReachTheCaller) {
  const std::string log = sampleLog(1);
  const std::string archive = logtest::bzipOneCall(log);
  // Ten bytes are cut from the end, so unpacking can begin and produce output but never meets the
  // end of the stream.
  writeBytes(logPath("Dan-1.ascension-log.sqlite3.bz2"), archive.substr(0, archive.size() - 10));
  writeBytes(logPath("Eve-1.ascension-log.sqlite3"), "this is not an SQLite database, only text......");
  writeBytes(workPath("parsed-log-Dan-1.html"), "old report");
  writeBytes(workPath(kTempCopyFile + std::string("-journal")), "a journal left by a stopped copy");

  // The capture is started by hand because the call throws and the console must still be read
  // afterwards. GoogleTest allows one capture at a time, so each start needs its matching read
  // before the next.
  testing::internal::CaptureStdout();
  try {
    custom_logs_page(std::string("Dan-1"), "p");
    // Reached only when nothing was thrown; without it the test would pass in silence.
    ADD_FAILURE();
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), logPath("Dan-1.ascension-log.sqlite3.bz2") +
                                         ": bzip2: the compressed data ends before the end of the stream");
  }
  // The output stops after the opening line, so parsing never began on the incomplete copy.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "processing compressed " + logPath("Dan-1.ascension-log.sqlite3.bz2") + "\n");
  // What was unpacked before the error stays; the earlier report stays; the stale
  // journal is gone.
  const std::string copy = readBytes(workPath(kTempCopyFile));
  // How much was unpacked is left open; whatever is there must match the start of the log.
  EXPECT_EQ(copy, log.substr(0, copy.size()));
  EXPECT_EQ(readBytes(workPath("parsed-log-Dan-1.html")), "old report");
  EXPECT_FALSE(std::filesystem::exists(workPath(kTempCopyFile + std::string("-journal"))));

  testing::internal::CaptureStdout();
  EXPECT_THROW(custom_logs_page(std::string("Eve-1"), "p"), Qel::SystemError);
  // Ends the capture and drops the text, since only the kind of error matters for this log.
  testing::internal::GetCapturedStdout();
}

TEST_F(LogListTest, ACopyOfALiveLogHoldsWhatWasCommitted) {
  const std::string path = logPath("Bob-5.ascension-log.sqlite3");
  writeBytes(path, sampleLog(2));
  sqlite3* writer = nullptr;
  // A second connection plays the worker that is still writing to the log.
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // A page load in the middle of being written: not committed yet.
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN IMMEDIATE; INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) "
                         "VALUES('t', 's', 'i', 'u');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The report runs while that transaction is open and must neither fail on the lock nor count the
  // third row.
  auto [text, console] = report("Bob-5");
  EXPECT_EQ(console, expectedConsole("processing " + path, 2));
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
}

// The program was killed in the middle of writing a row and the character has moved on
// to another run: no worker holds the log, and its journal is rolled back before the
// copy, which holds the committed rows alone.
TEST_F(LogListTest, ALogLeftWithTheHotJournalOfAKilledWriterIsReported) {
  const std::string path = logPath("Bob-7.ascension-log.sqlite3");
  const std::string committed = sampleLog(2);
  writeBytes(path, committed);
  // Prepares the log as a writer that stopped inside a transaction leaves it; the next two checks
  // make sure of that state, because without it the rest would prove nothing.
  logtest::killWriterMidTransaction(path);
  ASSERT_NE(readBytes(path), committed);  // uncommitted pages reached the file
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));

  auto [text, console] = report("Bob-7");
  EXPECT_EQ(console, expectedConsole("processing " + path, 2));
  EXPECT_EQ(readBytes(workPath("parsed-log-Bob-7.html")), text);
  // SQLite rolls a hot journal back when the database is next read and then removes it, so its
  // absence shows that the rollback took place in the log itself.
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole databases.
  EXPECT_TRUE(readBytes(path) == committed);
}

TEST_F(LogListTest, APageLoadWrittenWhileTheLogIsReadWaitsInsteadOfFailing) {
  auto logDbs = QuillmarServer::makeLogDbTable();
  const std::string name = "Bob-6.ascension-log.sqlite3";
  testing::internal::CaptureStdout();
  std::promise<void> opened;
  // The first task only signals that the worker has opened the log. Waiting for it matters because
  // the reader below needs the file and its table to exist.
  logDbs->submit(name, [&](sqlite3*) { opened.set_value(); });
  opened.get_future().wait();

  // A reader (as the report's copy is) holds the log while the worker writes a row.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(logPath(name).c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock in SQLite; the SELECT takes the shared lock, and the open
  // transaction keeps it until COMMIT.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM pageloads;", nullptr, nullptr, nullptr), SQLITE_OK);
  // The row's commit waits for the reader.
  std::promise<std::optional<std::string>> committed;
  // The task holds the promise by reference and runs on another thread, so the promise must live
  // until the result has been fetched below.
  logDbs->submit(name, [&](sqlite3* db) {
    Qel::dbExec(db,
                "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', 's', 'i', 'u');");
    // The callback gets no value when the commit succeeded and the error text when it failed. The
    // insert itself can succeed while the reader is there; the commit is what has to wait.
    Qel::afterCommit([&](const std::optional<std::string>& failure) { committed.set_value(failure); });
  });
  auto result = committed.get_future();
  // A commit that failed at once and one that went through would both make the future ready, so a
  // timeout means that it is still waiting.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  // Blocks until the worker's commit gets through after the reader has let go.
  EXPECT_EQ(result.get(), std::nullopt);
  sqlite3_close(reader);
  // Two tasks give one "opening" line, so the second used the connection that the first had
  // opened.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "opening log db: " + name + "\n");
}

}  // namespace
