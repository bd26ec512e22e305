/*
 * Checks where the program keeps its files and how it talks to SQLite, using real folders and
 * databases. Each fixture test gets its own temporary base directory through QUILLMAR_DIRECTORY,
 * and the database tests open a file with one untyped table inside it. The path tests cover folder
 * creation and refused names. The rest follow values from bound parameter to stored text and back
 * to cells, then turn to failures, which must print two console lines and throw. Environment and
 * standard output belong to the whole process, so guards put both back at the end of their scope.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "Qel/Util.h"
#include "support/SqliteText.h"

namespace Qel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  // No value means the variable is removed for the test, which is different from setting it to "".
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value has to be read before `set` replaces it. If there was none, `old_` stays empty
    // and the destructor removes the variable again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Guards for the same variable may be nested, as for HOME below: they end in reverse order, so
  // each one puts back what it found.
  ~EnvGuard() { set(old_); }
  // A copy would restore the variable a second time, possibly after others had changed it.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      setenv(name_.c_str(), v->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A private base directory per test (tests run in parallel processes).
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillmar-db-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer,
    // and `root_` is taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.emplace("QUILLMAR_DIRECTORY", root_.string());
  }
  void TearDown() override {
    // The variable is put back before the folder it names goes away.
    env_.reset();
    std::error_code ec;
    // The overload with an error code doesn't throw, so a leftover file can't turn the cleanup
    // into a test failure.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  // Optional because the guard can be made only in SetUp, once the directory's name is known, and
  // must end in TearDown.
  std::optional<EnvGuard> env_;
};

TEST_F(DataDirTest, FoldersOfEachKindAreCreated) {
  const std::pair<const char*, const char*> kKinds[] = {
      {"sqlite3 log", "logs/raw/"}, {"state", "state/"}, {"log", "logs/"}, {"detailed log", "logs/detailed/"}};
  for (const auto& [kind, folder] : kKinds) {
    std::string path = getDirectoryPath(kind);
    EXPECT_EQ(path, root_.string() + "/" + folder) << kind;
    EXPECT_TRUE(fs::is_directory(path)) << kind;
  }
  // This folder was made in the loop above; asking again must succeed and give the same path.
  EXPECT_EQ(getDirectoryPath("state"), root_.string() + "/state/");  // existing: left alone
}

// The base path may or may not end in a slash, and the result must not contain a doubled one.
TEST_F(DataDirTest, TrailingSlashMakesNoDifference) {
  std::string without = getDirectoryPath("sqlite3 log");
  EnvGuard g("QUILLMAR_DIRECTORY", root_.string() + "/");
  EXPECT_EQ(getDirectoryPath("sqlite3 log"), without);
}

TEST_F(DataDirTest, DefaultsToDotQuillmarInHome) {
  EnvGuard noDir("QUILLMAR_DIRECTORY", std::nullopt);
  EnvGuard home("HOME", root_.string());
  EXPECT_EQ(getDirectoryPath("state"), root_.string() + "/.quillmar/state/");
  EXPECT_TRUE(fs::is_directory(root_ / ".quillmar" / "state"));
  // Covers the guard above it: with neither variable set there is no base directory to choose,
  // which is an error rather than some fallback folder.
  EnvGuard noHome("HOME", std::nullopt);
  EXPECT_THROW(getDirectoryPath("state"), SystemError);
}

TEST_F(DataDirTest, UnknownKindFailsBeforeAnyFolderIsMade) {
  // The base doesn't exist yet, so any folder created before the kind is checked would show up in
  // the last expectation.
  EnvGuard g("QUILLMAR_DIRECTORY", (root_ / "fresh").string());
  try {
    // "logs" is the name of a folder; the kind is called "log".
    getDirectoryPath("logs");
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid directory path type: logs");
  }
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
}

TEST_F(DataDirTest, FolderBlockedByAFileIsASystemError) {
  // A plain file takes the name the folder needs, so the folder can't be created.
  std::ofstream(root_ / "state") << "x";
  EXPECT_THROW(getDirectoryPath("state"), SystemError);
}

TEST_F(DataDirTest, FilePathCreatesTheFolderOnly) {
  EXPECT_EQ(getFilePath("state", "character-Bob.state.sqlite3"),
            root_.string() + "/state/character-Bob.state.sqlite3");
  EXPECT_TRUE(fs::is_directory(root_ / "state"));
  // The path is only put together; the file itself is left for whoever opens it.
  EXPECT_FALSE(fs::exists(root_ / "state" / "character-Bob.state.sqlite3"));
}

TEST_F(DataDirTest, FileNamesThatLeaveTheFolderAreRefused) {
  // The explicit length keeps the NUL inside the last name. As a C string it would end there and
  // pass as "a".
  const std::string kBad[] = {"", ".", "..", "../x", "a/b", "/etc/passwd", "x/", std::string("a\0b", 3)};
  for (const auto& name : kBad) {
    EXPECT_THROW(getFilePath("state", name), InternalError) << name;
    // openDb must apply the same check, as it takes file names too.
    EXPECT_THROW(openDb("state", name), InternalError) << name;
  }
  // Dots are refused only as the whole names "." and "..", and a backslash is an ordinary
  // character in a POSIX file name.
  const std::string kGood[] = {"...", "..x", ".hidden", "chat-Bob Smith.state", "a\\b"};
  for (const auto& name : kGood) EXPECT_NO_THROW(checkFileName(name)) << name;
  try {
    checkFileName("../x");
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid file name: \"../x\"");
  }
}

// Captures standard output (the descriptor, where console lines go) until the first
// text() or the end of its life.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  // Ends the capture even when a test leaves early; otherwise it would run on into later output.
  ~StdoutCapture() { text(); }
  // GoogleTest hands out a capture only once, so the text is kept and later calls, the
  // destructor's included, return the same string.
  const std::string& text() {
    if (!taken_) text_ = testing::internal::GetCapturedStdout();
    taken_ = true;
    return text_;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

// Adds an open database with table `t` to the private directory. Its columns have no type, so
// SQLite converts nothing on insert and a cell keeps the type it was given.
class DbTest : public DataDirTest {
 protected:
  void SetUp() override {
    // Must run first: it points QUILLMAR_DIRECTORY at the private directory in which openDb
    // creates the file.
    DataDirTest::SetUp();
    db_ = openDb("sqlite3 log", "t.sqlite3");
    dbExec(db_, "CREATE TABLE t(a, b, c)");
  }
  void TearDown() override {
    // Closed before the directory is removed. A test that closes the database itself sets `db_` to
    // null, which sqlite3_close accepts and ignores.
    sqlite3_close(db_);
    DataDirTest::TearDown();
  }
  // Every cell forced: absent values as "<null>".
  std::vector<std::vector<std::string>> forced(const std::vector<DbRow>& rows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows) {
      out.emplace_back();
      // `get` throws for a cell that is neither text, integer nor NULL, so this suits only rows
      // without such cells.
      for (const auto& c : r) out.back().push_back(c.get().value_or("<null>"));
    }
    return out;
  }
  DbHandle db_ = nullptr;
};

TEST_F(DbTest, OpenCreatesTheFile) { EXPECT_TRUE(fs::is_regular_file(root_ / "logs" / "raw" / "t.sqlite3")); }

TEST_F(DbTest, CellsConvertByType) {
  dbExec(db_, "INSERT INTO t VALUES (42, -7, NULL)");
  // The largest and smallest 64-bit integers; a detour through a double or a narrower type would
  // change their digits.
  dbExec(db_, "INSERT INTO t VALUES (9223372036854775807, -9223372036854775808, 'x')");
  // Three values that are easily confused: "012" would lose its zero as a number, and the absent
  // value must not come back as "".
  dbExec(db_, "INSERT INTO t VALUES (?, ?, ?)", {std::string("012"), std::nullopt, std::string("")});
  auto rows = dbQuery(db_, "SELECT a, b, c FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].get(), std::optional<std::string>("42"));
  EXPECT_EQ(rows[0][1].get(), std::optional<std::string>("-7"));
  EXPECT_EQ(rows[0][2].get(), std::nullopt);
  EXPECT_EQ(forced({rows[1]}),
            (std::vector<std::vector<std::string>>{{"9223372036854775807", "-9223372036854775808", "x"}}));
  // A bound text stays text (no affinity here), NULL stays absent, "" stays present.
  EXPECT_EQ(rows[2][0].get(), std::optional<std::string>("012"));
  EXPECT_EQ(rows[2][1].get(), std::nullopt);
  EXPECT_EQ(rows[2][2].get(), std::optional<std::string>(""));
}

TEST_F(DbTest, RealAndBlobCellsFailOnlyWhenUsed) {
  dbExec(db_, "INSERT INTO t VALUES (1.5, 'ok', x'00ff')");
  StdoutCapture out;
  // The query itself succeeds although the row holds a real and a blob; only asking for those two
  // cells fails, and "ok" between them stays readable.
  auto rows = dbQuery(db_, "SELECT a, b, c FROM t");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][1].get(), std::optional<std::string>("ok"));
  for (int i : {0, 2}) {
    try {
      (void)rows[0][i].get();
      ADD_FAILURE() << "cell " << i << " did not fail";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Unexpected database contents");
    }
  }
  // The error comes from the cell, after the query has ended, so the two console lines of a failed
  // query must not appear.
  EXPECT_EQ(out.text(), "");  // not a db exception
}

TEST_F(DbTest, BytesRoundTripIncludingNul) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  // Adds NULs in the middle of the text, which would cut it short if it were handled as a C
  // string.
  bytes += std::string("\0\0end", 5);
  dbExec(db_, "INSERT INTO t VALUES (?, ?, NULL)", {bytes, std::string(1, '\0')});
  // The cast is needed because SQLite's length() stops at the first NUL of a text. The bound
  // `bytes` must also be converted just as on insert, or the WHERE would find nothing.
  auto rows = dbQuery(db_, "SELECT a, b, length(CAST(a AS BLOB)) FROM t WHERE a = ?", {bytes});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].get(), std::optional<std::string>(bytes));
  EXPECT_EQ(rows[0][1].get(), std::optional<std::string>(std::string(1, '\0')));
  // Stored as the UTF-8 of the bytes, one character each.
  EXPECT_EQ(rows[0][2].get(), std::optional<std::string>(std::to_string(QelTest::utf8OfBytes(bytes).size())));
}

// The cell is judged as a whole. In valid UTF-8 each character up to 255 becomes one byte, so C3
// A9 gives E9, and higher characters keep their sequence. A single invalid sequence leaves the
// entire cell unchanged, even its valid parts: C3 A9 E9 stays as it is.
TEST(SqliteText, ReadingGivesBytesForCharactersUpTo255AndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string stored;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"ASCII", "plain <html>", "plain <html>"},
      {"two-byte characters", "caf\xC3\xA9 \xC2\x80\xC3\xBF", "caf\xE9 \x80\xFF"},
      {"a character above 255 keeps its UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"mixed", "x\xC3\xA9\xE2\x82\xACy\xF0\x9F\x98\x80", "x\xE9\xE2\x82\xACy\xF0\x9F\x98\x80"},
      {"a lone byte: not UTF-8", "caf\xE9", "caf\xE9"},
      {"valid, then not: the whole cell as it is", "\xC3\xA9\xE9", "\xC3\xA9\xE9"},
      {"a lone continuation byte", "a\x80", "a\x80"},
      {"an overlong form", "\xC0\xA9", "\xC0\xA9"},
      {"an overlong three-byte form", "\xE0\x83\xA9", "\xE0\x83\xA9"},
      {"a surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"cut short at the end", "ok\xC3", "ok\xC3"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sqliteTextToBytes(c.stored), c.bytes) << c.what;
}

TEST(SqliteText, EveryByteIsStoredAsOneCharacterAndReadBack) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  EXPECT_EQ(bytesToSqliteText(bytes), QelTest::utf8OfBytes(bytes));
  // Holds for any bytes written this way. The other direction isn't unique: stored C3 A9 and a
  // stored lone E9 both read as E9.
  EXPECT_EQ(sqliteTextToBytes(bytesToSqliteText(bytes)), bytes);
  EXPECT_EQ(bytesToSqliteText("ascii only"), "ascii only");
}

TEST(SqliteText, IsAsciiFindsOneHighByteAnywhere) {
  // Around the eight-byte steps of the scan.
  for (size_t n = 0; n <= 20; ++n) {
    std::string text(n, 'a');
    EXPECT_TRUE(isAscii(text)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string high = text;
      high[at] = '\xFF';
      EXPECT_FALSE(isAscii(high)) << n << " " << at;
      // 0x80 has only the top bit set, so the scan must test that very bit; 0xFF would also be
      // found by a looser check.
      high[at] = '\x80';
      EXPECT_FALSE(isAscii(high)) << n << " " << at;
    }
  }
}

// Cells another tool wrote: a character above 255 and bytes that are not UTF-8.
TEST_F(DbTest, CellsAreReadAsTheTextRuleSays) {
  // Hex literals cast to TEXT store exactly these bytes and go around the conversion that bound
  // parameters get.
  auto cell = [&](const char* sql) { return dbQuery(db_, sql).at(0).at(0).get(); };
  EXPECT_EQ(cell("SELECT CAST(X'636166C3A9' AS TEXT)"), std::optional<std::string>("caf\xE9"));
  EXPECT_EQ(cell("SELECT CAST(X'E282AC' AS TEXT)"), std::optional<std::string>("\xE2\x82\xAC"));
  EXPECT_EQ(cell("SELECT CAST(X'636166E9' AS TEXT)"), std::optional<std::string>("caf\xE9"));
}

TEST_F(DbTest, OnlyTheFirstStatementRuns) {
  dbExec(db_, "INSERT INTO t VALUES (1, 1, 1); INSERT INTO t VALUES (2, 2, 2)");
  EXPECT_EQ(forced(dbQuery(db_, "SELECT a FROM t; DELETE FROM t")),
            (std::vector<std::vector<std::string>>{{"1"}}));
  // Still one row: neither the second INSERT nor the DELETE behind the semicolon was run.
  EXPECT_EQ(dbQuery(db_, "SELECT count(*) FROM t")[0][0].get(), std::optional<std::string>("1"));
}

TEST_F(DbTest, MissingParametersAreNullAndRowsKeepTheirOrder) {
  // Two placeholders but one value: the second stays unbound, which SQLite treats as NULL.
  dbExec(db_, "INSERT INTO t VALUES (?, ?, 'z')", {std::string("only")});
  // Inserts 10, 9, 8, 7, 6, so the insertion order differs from the sorted order and a reordering
  // would be noticed.
  for (int i = 0; i < 5; ++i) dbExec(db_, "INSERT INTO t VALUES (?, 'n', 'z')", {std::to_string(10 - i)});
  auto rows = dbQuery(db_, "SELECT a, b FROM t WHERE c = 'z' ORDER BY rowid");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0][1].get(), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i + 1][0].get(), std::optional<std::string>(std::to_string(10 - i)));
  EXPECT_TRUE(dbQuery(db_, "SELECT a FROM t WHERE 0").empty());
  // An empty text holds no statement; that gives no rows and is not an error.
  EXPECT_TRUE(dbQuery(db_, "").empty());
}

TEST_F(DbTest, FailuresPrintTwoLinesAndRethrow) {
  dbExec(db_, "CREATE TABLE u(k TEXT PRIMARY KEY)");
  dbExec(db_, "INSERT INTO u VALUES ('a')");
  // The cases fail at different stages: a syntax error and a missing table when the statement is
  // prepared, one value too many when it is bound, and the duplicate key when it runs.
  struct Case {
    const char* sql;
    DbParams params;
    const char* messagePart;
  };
  const Case kCases[] = {
      {"SELEC 1", {}, "syntax error"},
      {"INSERT INTO u VALUES (?)", {std::string("a")}, "UNIQUE constraint failed: u.k"},
      {"SELECT ?", {std::string("1"), std::string("2")}, "column index out of range"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
  };
  for (const auto& c : kCases) {
    // Made anew in each round, so the comparison sees the output of one failure only.
    StdoutCapture out;
    try {
      dbQuery(db_, c.sql, c.params);
      ADD_FAILURE() << c.sql;
    } catch (const SystemError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.messagePart), std::string::npos) << msg;
      // The query is printed as written, with its placeholder and without the bound values.
      EXPECT_EQ(out.text(), "db exception: " + msg + "\n  for query: " + c.sql + "\n");
    }
  }
  // The statements were finalized: the database closes cleanly afterwards.
  EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
  // Keeps TearDown from closing the same handle a second time.
  db_ = nullptr;
}

TEST_F(DbTest, RollingBackASavepointUndoesOnlyItsOwnWrites) {
  dbExec(db_, "BEGIN");
  dbExec(db_, "INSERT INTO t VALUES (1, 1, 1)");
  dbExec(db_, "SAVEPOINT job");
  dbExec(db_, "INSERT INTO t VALUES (2, 2, 2)");
  EXPECT_TRUE(rollBackSavepoint(db_, "job"));
  // Autocommit is off for as long as a transaction is open, so zero means that BEGIN is still in
  // effect.
  EXPECT_FALSE(sqlite3_get_autocommit(db_));  // the transaction around it stays open
  {
    StdoutCapture out;
    // In SQL, ROLLBACK TO alone would leave the savepoint in place and this call would succeed.
    // False shows that the first call removed it as well.
    EXPECT_FALSE(rollBackSavepoint(db_, "job"));  // ended by the first call
    EXPECT_EQ(out.text().rfind("db exception: ", 0), 0u);
  }
  dbExec(db_, "COMMIT");
  // Row 1 was written before the savepoint and survives; row 2 came after it and is gone.
  EXPECT_EQ(forced(dbQuery(db_, "SELECT a FROM t")), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_FALSE(rollBackSavepoint(db_, "job"));  // no transaction open
}

TEST_F(DbTest, IntegerParameterIsBoundAsAnInteger) {
  // The same digit is stored once as an integer and once as text; in an untyped column SQLite
  // doesn't treat the two as equal.
  dbExec(db_, "INSERT INTO t VALUES (3, 'three', NULL)");
  dbExec(db_, "INSERT INTO t VALUES ('3', 'text', NULL)");
  // Column a has no affinity: an INTEGER parameter meets only the INTEGER value.
  EXPECT_EQ(forced(dbQueryInteger(db_, "SELECT b, typeof(?1) FROM t WHERE a = ?1", 3)),
            (std::vector<std::vector<std::string>>{{"three", "integer"}}));
  EXPECT_EQ(forced(dbQueryInteger(db_, "SELECT ?", INT64_MIN)),
            (std::vector<std::vector<std::string>>{{"-9223372036854775808"}}));
  StdoutCapture out;
  EXPECT_THROW(dbQueryInteger(db_, "SELECT * FROM missing WHERE a = ?", 1), SystemError);
  EXPECT_EQ(out.text().rfind("db exception: ", 0), 0u);
  EXPECT_NE(out.text().find("\n  for query: SELECT * FROM missing WHERE a = ?\n"), std::string::npos);
}

// Each of the two lines is one console line: lines of two threads failing at once
// never mix.
TEST_F(DbTest, FailureLinesOfTwoThreadsDoNotMix) {
  const int kRounds = 200;
  // A second handle on its own file, so the threads share nothing but the console.
  DbHandle other = openDb("sqlite3 log", "u.sqlite3");
  auto fail = [&](DbHandle db, const std::string& sql) {
    for (int i = 0; i < kRounds; ++i) EXPECT_THROW(dbQuery(db, sql), SystemError);
  };
  testing::internal::CaptureStdout();
  std::thread a(fail, db_, "SELECT * FROM missing_a");
  std::thread b(fail, other, "SELECT * FROM missing_b");
  a.join();
  b.join();
  std::istringstream out(testing::internal::GetCapturedStdout());
  sqlite3_close(other);
  // Counts whole lines: text of one thread inside a line of the other would add an unknown key and
  // lower a count. The order is not checked, since another thread's line may come between the two
  // lines of one failure.
  std::map<std::string, int> lines;
  for (std::string line; std::getline(out, line);) ++lines[line];
  const std::map<std::string, int> expected{
      {"db exception: SQLite error: no such table: missing_a", kRounds},
      {"  for query: SELECT * FROM missing_a", kRounds},
      {"db exception: SQLite error: no such table: missing_b", kRounds},
      {"  for query: SELECT * FROM missing_b", kRounds},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(DbTest, ExecStepsARowStatementToItsEnd) {
  dbExec(db_, "INSERT INTO t VALUES (1, 2, 3)");
  // RETURNING makes the DELETE yield a row, so its first step doesn't finish the statement and
  // dbExec has to go on stepping.
  dbExec(db_, "DELETE FROM t RETURNING a");
  EXPECT_EQ(dbQuery(db_, "SELECT count(*) FROM t")[0][0].get(), std::optional<std::string>("0"));
}

TEST_F(DataDirTest, OpenDbFailureIsASystemError) {
  // A directory stands where the database file should be, so SQLite can't open it.
  fs::create_directories(root_ / "state" / "dir.sqlite3");
  EXPECT_THROW(openDb("state", "dir.sqlite3"), SystemError);
}

}  // namespace
}  // namespace Qel
