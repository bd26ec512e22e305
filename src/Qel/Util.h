// Qel/Util: small helpers every subsystem uses: URIs from texts, version texts,
// regular-expression groups, the session identifier, settings, query parameters, the
// form codec, password masking, the data folders and the SQLite statement helpers.
//
// Thread contract: pure functions or one-step actions; any thread. Compiled regular
// expressions are cached behind one mutex held only for the cache lookup; the cache is
// never destroyed, so threads still matching while the process exits are safe; so is the
// set of files held by database workers, behind a mutex of its own. A database
// handle must be used by one thread at a time (its worker); a DbBatch belongs to the
// thread that made it, where `afterCommit` finds it.
//
// Regular expressions are libc's POSIX extended ones, compiled and run in the C locale
// (bytes are characters, classes and ranges are ASCII): the program never calls
// setlocale, and each call also switches its own thread to the C locale (uselocale),
// so a script changing the locale cannot change what a pattern means. Inputs may hold
// NUL bytes; only "." does not match one (glibc's POSIX syntax), brackets do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

struct sqlite3_stmt;

namespace Qel {

// A URI reference known to be valid; when it does not parse, the Uri raises an
// InternalError where it is used.
Uri mkuri(std::string_view text);

std::string versionNumber();  // "3.0-prerelease-8-alpha"
std::string versionString();  // "quillmar/" + versionNumber()

// Every match of a POSIX extended expression, left to right, each as its capture
// groups (a group that took no part gives ""). A newline is an ordinary character.
// After an empty match the next search starts one byte further on. A pattern that
// does not compile (or holds a NUL byte) raises InternalError.
std::vector<std::vector<std::string>> matchGroups(std::string_view pattern, std::string_view input);
// The same, stopping after `limit` matches (a caller asking "exactly one?" needs two).
// A non-empty `prefix` must be a literal text that every match of the pattern begins
// with; the search then jumps to each place where it stands, so the expression runs
// only there and an input without it costs one byte scan.
std::vector<std::vector<std::string>> matchGroups(std::string_view pattern, std::string_view input, size_t limit,
                                                  std::string_view prefix = {});
// The newline-sensitive yes-or-no test: "." and negated brackets never match a newline,
// "^" and "$" also match at line boundaries.
bool matchesLines(std::string_view pattern, std::string_view input);

std::string md5Hex(std::string_view bytes);  // 32 lowercase hex digits

// md5Hex of the value when the cookie holds exactly one "PHPSESSID=([0-9a-z]+)".
std::optional<std::string> getPHPSESSID(const std::optional<std::string>& cookie);

// Writes one line on standard output in a single write, so lines of concurrent threads
// never mix. Every console line of the program goes through here.
void consoleLine(std::string_view line);
// The same for standard error: what a thread prints when an error ends it.
void consoleErrorLine(std::string_view line);

// The environment variable as it is now; set-but-empty gives "".
std::optional<std::string> getEnvSetting(const std::string& name);

// The form decoder (application/x-www-form-urlencoded), the one for queries and
// bodies: pairs in text order split at "&", name and value at the first "=" (none: an
// empty value), "+" a blank, %XX a byte. "a&&b" holds an empty pair between a and b;
// a final "&" adds nothing; "" gives no pairs.
FormParams formDecode(std::string_view text);

// The URL-decoded query of a URI; absent when it has none.
std::optional<FormParams> queryParams(const Uri& uri);

// The form encoder (application/x-www-form-urlencoded): the one implementation for
// every caller. Blank -> "+", letters, digits and -_.~:/?[]@!$'()*,; stay, all else
// (including "#") -> %XX.
std::string formEncodeComponent(std::string_view text);
std::string formEncode(const FormParams& params);

// `text` with "[" as %5B and "]" as %5D, the rest unchanged: the URI parser refuses
// bare brackets in a path or query, which browsers and the form encoder let through.
std::string escapeBrackets(std::string_view text);

// Form parameters as logs and the console show them: appends to `out` the printed form
// of `params` with the value of every parameter named "password" replaced by "",
// without copying the values first (what the logs write of a form post, whatever its
// size). The one place this rule lives.
void showsMasked(std::string& out, const FormParams& params);
void showsMasked(std::string& out, const std::optional<FormParams>& params);

// A cookie (a "Set-Cookie" value, or the name=value part of one) as the console shows
// it: the cookie's name alone, its text before the first "="; the session value and
// the attributes never reach the console. The one place this rule lives.
std::string maskSetCookie(const std::string& cookie);

// ---------------------------------------------------------------------------------
// Data folders and databases.

// The folder of a kind ("sqlite3 log", "state", "log", "detailed log") below the base
// directory (QUILLMAR_DIRECTORY, else $HOME/.quillmar), ending in "/", created with
// its parents. Unknown kind: InternalError "Invalid directory path type: <kind>".
std::string getDirectoryPath(const std::string& kind);
// The folder of the kind followed by `name`. A name that is empty, "." or "..", or
// holds "/" or a NUL byte, raises InternalError (see checkFileName).
std::string getFilePath(const std::string& kind, const std::string& name);
// The file-name check: names built from what the game server sends must not leave
// their folder. Raises InternalError "Invalid file name: <printed name>".
void checkFileName(const std::string& name);

// Opens (creating) the database file for reading and writing; never closed.
DbHandle openDb(const std::string& kind, const std::string& name);

// How long a connection waits for a lock another connection holds (a report copying a
// log, a worker committing) before its statement fails.
constexpr int kBusyTimeoutMs = 60 * 1000;

// The files the server's database workers hold (QuillmarServer/DbWorkers.h), by path as
// getFilePath gives it. A worker notes its file just before opening it; workers are never
// closed, so a noted file stays noted. Any thread: one mutex, held for the one insertion
// or lookup (it never encloses another lock).
void noteDbWorkerFile(const std::string& path);
// Whether a worker of this process, in any table, has the database file at `path`.
bool dbWorkerOpenFor(const std::string& path);

// Texts in SQLite. A text is bytes; SQLite keeps it as UTF-8 with each byte one
// character (byte 0xE9 as C3 A9, ASCII as it is), so the databases read the same in any
// SQLite tool. These are the one place the rule lives: every bind and every column read
// of the program goes through them (dbQuery and the report's own reads of the log).
//
// Whether every byte is below 0x80: such a text is its own SQLite text, bound in place.
bool isAscii(std::string_view bytes);
// The SQLite text of `bytes`: each byte from 0x80 up as its two UTF-8 bytes.
std::string bytesToSqliteText(std::string_view bytes);
// The bytes of an SQLite text: a character up to 255 becomes that byte; a character
// above 255 keeps its UTF-8 bytes (its low eight bits would corrupt it); a text that is
// not valid UTF-8 (a file edited by hand, a log of an older build) is the bytes it holds.
std::string sqliteTextToBytes(std::string_view text);
// Binds `bytes` as the TEXT parameter `index` without a copy by SQLite (SQLITE_STATIC):
// ASCII in place, anything else converted once into `scratch`. Both must stay alive and
// unchanged while the statement may read them (until it is reset or finalized). Gives
// SQLite's result code.
int bindSqliteText(sqlite3_stmt* stmt, int index, std::string_view bytes, std::string& scratch);
// The TEXT value of column `column` of the current row, as bytes (sqliteTextToBytes).
std::string columnBytes(sqlite3_stmt* stmt, int column);

// A cell of a result row: absent for NULL; FLOAT and BLOB cells raise InternalError
// "Unexpected database contents" when used.
using DbCell = Fallible<std::optional<std::string>>;
using DbRow = std::vector<DbCell>;
using DbParams = std::vector<std::optional<std::string>>;

// Runs the first statement of `sql` with the parameters bound as TEXT (with their
// length, so NUL bytes survive; through bindSqliteText, so a 50 KB page is not copied
// unless it needs converting) or NULL; missing parameters stay NULL. INTEGER cells come
// back as decimal text, TEXT cells as their bytes (columnBytes). On failure prints
// "db exception: <error>" and "  for query: <sql>" and raises the error again (a
// SystemError with SQLite's message).
std::vector<DbRow> dbQuery(DbHandle db, std::string_view sql, const DbParams& params = {});
void dbExec(DbHandle db, std::string_view sql, const DbParams& params = {});
// dbQuery with one parameter, a whole number bound as INTEGER (so it meets an INTEGER
// column as a number, not as text); the same failure lines.
std::vector<DbRow> dbQueryInteger(DbHandle db, std::string_view sql, int64_t param);
// Raises the SystemError "SQLite error: <message>" for the result code `rc` of the
// latest call on `db` (SQLite's own text for the code when the handle says otherwise).
[[noreturn]] void raiseSqlite(DbHandle db, int rc);
// Undoes what was written since the savepoint `name` and ends it, leaving the
// transaction around it open. False when there was nothing to undo with: no
// transaction is open (SQLite rolled it back itself), or the savepoint is missing (its
// own statement failed); the failed statement's lines are printed as dbExec prints them.
bool rollBackSavepoint(DbHandle db, const char* name);

// ---------------------------------------------------------------------------------
// Jobs in batches. A database worker runs the jobs queued for its file in one
// transaction, each job in a savepoint of its own (QuillmarServer/DbWorkers.h): a job's
// writes are committed after the job has returned, with those of the jobs around it.
// A job that tells a waiter its writes are stored hands the telling to `afterCommit`.

// What a notice is given: absent once the job's writes are committed, else the printed
// failure that undid them (the commit's own, or that of a later job with which SQLite
// rolled the whole transaction back).
using CommitNotice = std::function<void(const std::optional<std::string>& failure)>;

// Runs `notice` once the writes the running job has made are committed or undone.
// Inside a DbBatch of this thread it is kept for the batch; elsewhere (a job run on a
// database without a worker) each write was committed as it was made, and the notice
// runs at once.
void afterCommit(CommitNotice notice);

// The worker's side: while a DbBatch lives on a thread, `afterCommit` on that thread
// keeps its notices here. One batch per thread at a time.
class DbBatch {
 public:
  DbBatch();
  ~DbBatch();
  DbBatch(const DbBatch&) = delete;
  DbBatch& operator=(const DbBatch&) = delete;

  // The notices given since the last call: those of the job that just ran.
  std::vector<CommitNotice> takeNotices() { return std::exchange(notices_, {}); }

 private:
  friend void afterCommit(CommitNotice notice);
  std::vector<CommitNotice> notices_;
};

}  // namespace Qel
