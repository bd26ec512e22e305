#include "Qel/Util.h"

#include <locale.h>
#include <openssl/evp.h>
#include <regex.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Qel/Files.h"

namespace Qel {

namespace {

// The line and its newline in one gathered write, so lines of concurrent threads never
// mix and the line is not copied to add the newline; a short write (a pipe that is
// nearly full) goes on with the rest. A console that is gone loses the line: there is
// nobody left to tell.
void writeLine(int fd, std::string_view line) { (void)write_all(fd, {line, "\n"}); }

}  // namespace

void consoleLine(std::string_view line) { writeLine(STDOUT_FILENO, line); }

void consoleErrorLine(std::string_view line) { writeLine(STDERR_FILENO, line); }

Uri mkuri(std::string_view text) {
  if (auto u = Uri::parseReference(text)) return *u;
  return Uri::failed("mkuri: not a valid URI: " + show(text));
}

std::string versionNumber() { return "3.0-prerelease-8-alpha"; }
std::string versionString() { return "quillmar/" + versionNumber(); }

// ---------------------------------------------------------------------------------
// Regular expressions.
//
// Patterns are compiled and run in the C locale (bytes are characters; ranges and
// classes are ASCII). The program never calls setlocale, so the process stays in the C
// locale; since a script may still change it (os.setlocale), every compile and match
// switches this thread to the C locale for its own duration with uselocale.

namespace {

struct CompiledRegex {
  regex_t re;
  explicit CompiledRegex(const regex_t& r) : re(r) {}
  ~CompiledRegex() { regfree(&re); }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
};

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

struct CLocaleScope {
  locale_t previous;
  CLocaleScope() : previous(uselocale(cLocale())) {}
  ~CLocaleScope() { uselocale(previous); }
};

// Compiled patterns live until the process ends; regexec may share one regex_t
// between threads (glibc serialises inside), so the cache mutex covers the lookup only.
// The cache is never destroyed: a detached thread may still match while the process
// exits, after static objects are gone.
struct RegexCache {
  std::mutex mutex;
  std::map<std::pair<int, std::string>, std::shared_ptr<const CompiledRegex>, std::less<>> entries;
};

RegexCache& regexCache() {
  static RegexCache* cache = new RegexCache;  // never freed
  return *cache;
}

std::shared_ptr<const CompiledRegex> compiled(std::string_view pattern, int flags) {
  RegexCache& cache = regexCache();
  std::pair<int, std::string> key(flags, std::string(pattern));
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
  }
  // regcomp reads a C string: a NUL inside the pattern would silently cut it short.
  if (pattern.find('\0') != std::string_view::npos)
    throw InternalError("Regular expression holds a NUL byte: " + show(pattern));
  regex_t re;
  int rc;
  {
    CLocaleScope inC;
    rc = regcomp(&re, key.second.c_str(), flags);
  }
  if (rc != 0) {
    char buf[256];
    regerror(rc, &re, buf, sizeof buf);
    throw InternalError("Invalid regular expression " + show(pattern) + ": " + buf);
  }
  auto entry = std::make_shared<const CompiledRegex>(re);
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.entries.emplace(std::move(key), std::move(entry)).first->second;  // first one wins
}

}  // namespace

std::vector<std::vector<std::string>> matchGroups(std::string_view pattern, std::string_view input) {
  return matchGroups(pattern, input, std::numeric_limits<size_t>::max());
}

std::vector<std::vector<std::string>> matchGroups(std::string_view pattern, std::string_view input, size_t limit,
                                                  std::string_view prefix) {
  if (input.size() > static_cast<size_t>(std::numeric_limits<regoff_t>::max()))
    throw InternalError("Text too long for a regular expression");
  auto rx = compiled(pattern, REG_EXTENDED);
  const size_t groups = rx->re.re_nsub;
  std::vector<regmatch_t> m(groups + 1);
  const char* text = input.empty() ? "" : input.data();
  const auto n = static_cast<regoff_t>(input.size());
  std::vector<std::vector<std::string>> matches;
  CLocaleScope inC;
  regoff_t pos = 0;
  while (pos <= n && matches.size() < limit) {
    if (!prefix.empty()) {
      // No match starts before the next place the prefix stands.
      size_t at = input.find(prefix, static_cast<size_t>(pos));
      if (at == std::string_view::npos) break;
      pos = static_cast<regoff_t>(at);
    }
    m[0].rm_so = pos;
    m[0].rm_eo = n;
    // REG_STARTEND lets NUL bytes through; NOTBOL keeps "^" at the very start only.
    int rc = regexec(&rx->re, text, m.size(), m.data(), REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0));
    if (rc == REG_NOMATCH) break;
    if (rc != 0) throw InternalError("Regular expression failed: " + show(pattern));
    std::vector<std::string> captured;
    captured.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      if (m[g].rm_so < 0)
        captured.emplace_back();
      else
        captured.emplace_back(text + m[g].rm_so, static_cast<size_t>(m[g].rm_eo - m[g].rm_so));
    }
    matches.push_back(std::move(captured));
    // An empty match moves one byte on, so a pattern matching "" cannot loop.
    pos = m[0].rm_eo > m[0].rm_so ? m[0].rm_eo : m[0].rm_eo + 1;
  }
  return matches;
}

bool matchesLines(std::string_view pattern, std::string_view input) {
  if (input.size() > static_cast<size_t>(std::numeric_limits<regoff_t>::max()))
    throw InternalError("Text too long for a regular expression");
  auto rx = compiled(pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
  regmatch_t m[1];
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(input.size());
  CLocaleScope inC;
  int rc = regexec(&rx->re, input.empty() ? "" : input.data(), 1, m, REG_STARTEND);
  if (rc == 0) return true;
  if (rc == REG_NOMATCH) return false;
  throw InternalError("Regular expression failed: " + show(pattern));
}

// ---------------------------------------------------------------------------------

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw InternalError("MD5 digest failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> getPHPSESSID(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  auto matches = matchGroups("PHPSESSID=([0-9a-z]+)", *cookie);
  if (matches.size() != 1) return std::nullopt;
  return md5Hex(matches[0][0]);
}

std::optional<std::string> getEnvSetting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// ---------------------------------------------------------------------------------
// Form codec.

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool formKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case ':':
    case '/':
    case '?':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
      return true;
    default:
      return false;  // "#" too: left raw it would cut a query short as a fragment
  }
}

}  // namespace

FormParams formDecode(std::string_view text) {
  FormParams params;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    params.emplace_back(formDecodeComponent(name), formDecodeComponent(value));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return params;
}

std::optional<FormParams> queryParams(const Uri& uri) {
  const std::string& query = uri.query();
  if (query.empty() || query[0] != '?') return std::nullopt;
  return formDecode(std::string_view(query).substr(1));
}

namespace {

size_t encodedSize(std::string_view text) {
  size_t size = 0;
  for (unsigned char c : text) size += (c == ' ' || formKeeps(c)) ? 1 : 3;
  return size;
}

void appendEncoded(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (formKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

std::string formEncodeComponent(std::string_view text) {
  std::string out;
  out.reserve(encodedSize(text));
  appendEncoded(out, text);
  return out;
}

std::string formEncode(const FormParams& params) {
  // Measured first, so a large value is encoded straight into a result of its size.
  size_t size = 0;
  for (const auto& [name, value] : params) size += encodedSize(name) + encodedSize(value) + 2;
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += '&';
    first = false;
    appendEncoded(out, name);
    out += '=';
    appendEncoded(out, value);
  }
  return out;
}

std::string escapeBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else
      out += c;
  }
  return out;
}

namespace {

bool isMasked(std::string_view name) { return name == "password"; }

// The masked parameters as views into `params`.
std::vector<std::pair<std::string_view, std::string_view>> maskedViews(const FormParams& params) {
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(params.size());
  for (const auto& [name, value] : params)
    views.emplace_back(name, std::string_view(value.data(), isMasked(name) ? 0 : value.size()));
  return views;
}

}  // namespace

void showsMasked(std::string& out, const FormParams& params) {
  // Room for the values as they are (only escapes make the printed form longer) and for
  // a line's prefix in front.
  size_t room = 32;
  for (const auto& [name, value] : params) room += name.size() + value.size() + 8;
  out.reserve(out.size() + room);
  showsPrec(out, 0, maskedViews(params));
}

void showsMasked(std::string& out, const std::optional<FormParams>& params) {
  if (!params)
    showsPrec(out, 0, std::optional<int>());
  else {
    out += "Just ";
    showsMasked(out, *params);
  }
}

std::string maskSetCookie(const std::string& cookie) { return cookie.substr(0, cookie.find('=')); }

// ---------------------------------------------------------------------------------
// Data folders.

namespace {

const char* folderOfKind(const std::string& kind) {
  if (kind == "sqlite3 log") return "logs/raw/";
  if (kind == "state") return "state/";
  if (kind == "log") return "logs/";
  if (kind == "detailed log") return "logs/detailed/";
  return nullptr;
}

}  // namespace

std::string getDirectoryPath(const std::string& kind) {
  const char* folder = folderOfKind(kind);
  if (!folder) throw InternalError("Invalid directory path type: " + kind);
  std::string base;
  if (auto dir = getEnvSetting("QUILLMAR_DIRECTORY")) {
    base = *dir;
  } else if (auto home = getEnvSetting("HOME")) {
    base = *home + "/.quillmar";
  } else {
    throw SystemError("HOME: getEnv: does not exist (no environment variable)");
  }
  if (base.empty() || base.back() != '/') base += '/';
  std::string path = base + folder;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw SystemError(path + ": createDirectory: " + ec.message());
  return path;
}

void checkFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw InternalError("Invalid file name: " + show(name));
}

std::string getFilePath(const std::string& kind, const std::string& name) {
  checkFileName(name);
  return getDirectoryPath(kind) + name;
}

// ---------------------------------------------------------------------------------
// SQLite.

bool isAscii(std::string_view bytes) {
  // Eight bytes a step: a 50 KB page takes this path on every row it is in.
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

std::string bytesToSqliteText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

namespace {

// The length of the UTF-8 sequence at `at` and its code point; 0 when the bytes there
// are no well-formed sequence (overlong forms, surrogates and codes above U+10FFFF
// included).
size_t utf8Sequence(std::string_view text, size_t at, uint32_t& code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length;
  uint32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string sqliteTextToBytes(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      bytes += text[at++];
      continue;
    }
    uint32_t code = 0;
    size_t length = utf8Sequence(text, at, code);
    if (length == 0) return std::string(text);  // not UTF-8: the cell's own bytes
    if (code <= 0xFF)
      bytes += static_cast<char>(code);
    else
      bytes.append(text, at, length);
    at += length;
  }
  return bytes;
}

int bindSqliteText(sqlite3_stmt* stmt, int index, std::string_view bytes, std::string& scratch) {
  if (!isAscii(bytes)) {
    scratch = bytesToSqliteText(bytes);
    bytes = scratch;
  }
  // A null pointer would bind NULL; an empty text is still a text.
  return sqlite3_bind_text64(stmt, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
}

std::string columnBytes(sqlite3_stmt* stmt, int column) {
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  int length = sqlite3_column_bytes(stmt, column);  // after column_text, as SQLite asks
  if (!text) return std::string();
  return sqliteTextToBytes(std::string_view(text, static_cast<size_t>(length)));
}

void raiseSqlite(DbHandle db, int rc) {
  // errmsg describes the latest failed call; when that was not this one, use the code.
  const char* msg = db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SystemError(std::string("SQLite error: ") + msg);
}

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Prepares the first statement of `sql`, lets `bind` bind its parameters, and steps
// it to the end.
template <class Bind>
std::vector<DbRow> runStatement(DbHandle db, std::string_view sql, Bind&& bind) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);  // only the first statement of the text; the rest is ignored
  if (rc != SQLITE_OK) raiseSqlite(db, rc);
  std::vector<DbRow> rows;
  if (!stmt) return rows;  // the text held no statement (blank or a comment)
  bind(stmt.get());
  const int columns = sqlite3_column_count(stmt.get());
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    DbRow row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt.get(), c)) {
        case SQLITE_INTEGER:
          row.emplace_back(std::optional<std::string>(
              std::to_string(static_cast<int64_t>(sqlite3_column_int64(stmt.get(), c)))));
          break;
        case SQLITE_TEXT:
          row.emplace_back(std::optional<std::string>(columnBytes(stmt.get(), c)));
          break;
        case SQLITE_NULL:
          row.emplace_back(std::optional<std::string>());
          break;
        default:  // FLOAT, BLOB: fail only where the cell is used
          row.push_back(DbCell::failure("Unexpected database contents"));
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) raiseSqlite(db, rc);
  return rows;
}

}  // namespace

DbHandle openDb(const std::string& kind, const std::string& name) {
  std::string path = getFilePath(kind, name);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw SystemError("SQLite error: " + msg + " (opening " + path + ")");
  }
  return db;
}

namespace {

// The paths of every file a worker has (or is opening), for `dbWorkerOpenFor`. Never
// destroyed, so a late caller during exit finds it alive.
struct WorkerFiles {
  std::mutex mutex;
  std::set<std::string> paths;  // guarded by mutex
};
WorkerFiles& workerFiles() {
  static WorkerFiles* files = new WorkerFiles;
  return *files;
}

}  // namespace

void noteDbWorkerFile(const std::string& path) {
  WorkerFiles& files = workerFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  files.paths.insert(path);
}

bool dbWorkerOpenFor(const std::string& path) {
  WorkerFiles& files = workerFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  return files.paths.count(path) > 0;
}

namespace {

// Runs the statement; on failure prints the two "db exception" lines and raises again.
template <class Bind>
std::vector<DbRow> reportingQuery(DbHandle db, std::string_view sql, Bind&& bind) {
  try {
    return runStatement(db, sql, bind);
  } catch (const std::exception& e) {
    // Both lines in one write, so another thread's line cannot come between them.
    consoleLine("db exception: " + printedError(e) + "\n  for query: " + std::string(sql));
    throw;
  }
}

}  // namespace

std::vector<DbRow> dbQuery(DbHandle db, std::string_view sql, const DbParams& params) {
  // The parameters and their converted texts outlive the statement, which lives inside
  // reportingQuery, so SQLite reads them in place. Sized once: no text moves.
  std::vector<std::string> converted(params.size());
  return reportingQuery(db, sql, [&](sqlite3_stmt* stmt) {
    for (size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i + 1);
      const auto& p = params[i];
      int rc = p ? bindSqliteText(stmt, index, *p, converted[i]) : sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) raiseSqlite(db, rc);
    }
  });
}

std::vector<DbRow> dbQueryInteger(DbHandle db, std::string_view sql, int64_t param) {
  return reportingQuery(db, sql, [&](sqlite3_stmt* stmt) {
    int rc = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(param));
    if (rc != SQLITE_OK) raiseSqlite(db, rc);
  });
}

void dbExec(DbHandle db, std::string_view sql, const DbParams& params) { (void)dbQuery(db, sql, params); }

bool rollBackSavepoint(DbHandle db, const char* name) {
  if (sqlite3_get_autocommit(db)) return false;  // nothing open: SQLite rolled it back itself
  try {
    dbExec(db, std::string("ROLLBACK TO ") + name);
    dbExec(db, std::string("RELEASE ") + name);
    return true;
  } catch (const std::exception&) {
    return false;  // no such savepoint: its own statement failed
  }
}

namespace {

thread_local DbBatch* tCurrentBatch = nullptr;  // the batch its thread's worker runs

}  // namespace

DbBatch::DbBatch() {
  if (tCurrentBatch) throw InternalError("A database batch inside another one");
  tCurrentBatch = this;
}

DbBatch::~DbBatch() { tCurrentBatch = nullptr; }

void afterCommit(CommitNotice notice) {
  if (tCurrentBatch)
    tCurrentBatch->notices_.push_back(std::move(notice));
  else
    notice(std::nullopt);
}

}  // namespace Qel
