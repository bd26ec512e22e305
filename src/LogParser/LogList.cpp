#include "LogParser/LogList.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "LogParser/Bzip2Stream.h"
#include "LogParser/LogReport.h"
#include "Qel/Files.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace LogParser {

namespace {

constexpr const char* kLogKind = "sqlite3 log";
constexpr const char* kPlainSuffix = ".ascension-log.sqlite3";
constexpr const char* kArchiveSuffix = ".ascension-log.sqlite3.bz2";

// A listed log with the file it was read from (which may spell the number with
// leading zeros).
struct StoredLog {
  ListedLog log;
  std::string fileName;
};

// The logs of the logs folder, in the order the folder listing gives them.
std::vector<StoredLog> storedLogs() {
  const std::string folder = Qel::getDirectoryPath(kLogKind);
  std::vector<StoredLog> logs;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string fileName = it->path().filename().string();
    if (auto log = parse_log_file_name(fileName)) logs.push_back({std::move(*log), std::move(fileName)});
  }
  if (ec) throw Qel::SystemError(folder + ": getDirectoryContents: " + ec.message());
  return logs;
}

std::string listPage(std::vector<StoredLog> logs, const std::string& pwd) {
  std::stable_sort(logs.begin(), logs.end(), [](const StoredLog& a, const StoredLog& b) {
    if (a.log.name != b.log.name) return a.log.name < b.log.name;  // by byte value
    return a.log.ascension > b.log.ascension;
  });
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
      "features are still being developed.<table>\n";
  for (size_t first = 0; first < logs.size();) {
    size_t last = first;
    while (last < logs.size() && logs[last].log.name == logs[first].log.name) ++last;
    page += "<tr><td>" + html_escape(logs[first].log.name) + "</td><td>";
    for (size_t i = first; i < last; ++i) {
      const ListedLog& log = logs[i].log;
      const std::string href =
          "custom-logs?which=" + Qel::formEncodeComponent(log_stem(log)) + "&pwd=" + Qel::formEncodeComponent(pwd);
      std::string link = "<a href=\"" + html_escape(href) + "\">" + std::to_string(log.ascension) + "</a>";
      if (i > first) page += ", ";
      page += log.archived ? "<small>" + link + "</small>" : link;
    }
    page += "</td></tr>\n";
    first = last;
  }
  return page + "</table></body></html>";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The stored file to report for `which`: a plain log before an archive, the file
// spelling the number without leading zeros first, and one that is still there
// (the archiver may have just replaced a plain log by its archive).
const StoredLog& chooseLog(const std::vector<StoredLog>& logs, const std::string& which) {
  std::vector<const StoredLog*> found;
  for (const StoredLog& s : logs)
    if (log_stem(s.log) == which) found.push_back(&s);
  if (found.empty()) throw Qel::InternalError("Not a stored log: " + Qel::show(which));
  auto canonical = [](const StoredLog* s) {
    return s->fileName == log_stem(s->log) + (s->log.archived ? kArchiveSuffix : kPlainSuffix);
  };
  std::stable_sort(found.begin(), found.end(), [&](const StoredLog* a, const StoredLog* b) {
    if (a->log.archived != b->log.archived) return !a->log.archived;
    if (canonical(a) != canonical(b)) return canonical(a);
    return a->fileName < b->fileName;
  });
  for (const StoredLog* s : found)
    if (exists(Qel::getFilePath(kLogKind, s->fileName))) return *s;
  return *found.front();  // gone meanwhile: its open reports it
}

void removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) raiseFileError(path, "removeFile", errno);
}

// Empties the copy and opens it for writing; a journal left beside it by an earlier
// copy that stopped would otherwise be rolled back into the new one.
UniqueFd emptyCopy(const std::string& copyPath) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) removeIfThere(copyPath + suffix);
  return openFile(copyPath, O_WRONLY | O_CREAT | O_TRUNC);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db openSqlite(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw Qel::SystemError("SQLite error: " + msg + " (opening " + path + ")");
  }
  return db;
}

}  // namespace

std::optional<ListedLog> parse_log_file_name(const std::string& fileName) {
  // The dots are not escaped, so the suffix is checked again below.
  auto matches =
      Qel::matchGroups("^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", fileName, 2);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const auto& groups = matches[0];
  bool archived;
  if (groups[2] == kPlainSuffix)
    archived = false;
  else if (groups[2] == kArchiveSuffix)
    archived = true;
  else
    return std::nullopt;
  std::optional<int64_t> ascension = Qel::readMaybeAs<int64_t>(groups[1]);
  if (!ascension) return std::nullopt;
  return ListedLog{groups[0], *ascension, archived};
}

std::string log_stem(const ListedLog& log) { return log.name + "-" + std::to_string(log.ascension); }

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void roll_back_hot_journal(const std::string& logPath) {
  Db log = openSqlite(logPath, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(log.get(), Qel::kBusyTimeoutMs);
  // Any read takes the shared lock, and taking it plays a hot journal back.
  Qel::dbExec(log.get(), "SELECT count(*) FROM sqlite_master;");
}

void copy_log_snapshot(const std::string& logPath, const std::string& copyPath) {
  emptyCopy(copyPath).close(copyPath);
  // A log no worker of ours holds may carry the hot journal of a writer that was killed
  // mid-transaction; only a connection that may write can roll it back, and a read-only
  // one fails ("attempt to write a readonly database"). A log our worker holds has no
  // such journal and is only read.
  const int flags = Qel::dbWorkerOpenFor(logPath) ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  Db source = openSqlite(logPath, flags);
  sqlite3_busy_timeout(source.get(), Qel::kBusyTimeoutMs);  // a commit in progress finishes first
  Db copy = openSqlite(copyPath, SQLITE_OPEN_READWRITE);
  // The copy is scratch: no journal of its own, no syncs.
  int rc = sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Qel::raiseSqlite(copy.get(), rc);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (!backup) Qel::raiseSqlite(copy.get(), sqlite3_errcode(copy.get()));
  // All pages in one step, under one read transaction: one consistent state.
  rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) Qel::raiseSqlite(copy.get(), rc);
  if (finished != SQLITE_OK) Qel::raiseSqlite(copy.get(), finished);
}

void unpack_archive(const std::string& archivePath, const std::string& copyPath) {
  UniqueFd copy = emptyCopy(copyPath);
  ChunkReader archive(archivePath);
  Bzip2Decompressor unpack(archivePath);
  while (std::optional<std::string> chunk = archive.next())
    unpack.feed(*chunk, [&](std::string_view piece) { writeAll(copy.get(), piece, copyPath); });
  unpack.finish();
  copy.close(copyPath);
}

std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd) {
  std::vector<StoredLog> logs = storedLogs();
  if (!which) return listPage(std::move(logs), pwd);

  const StoredLog& chosen = chooseLog(logs, *which);
  const std::string stem = log_stem(chosen.log);
  const std::string path = Qel::getFilePath(kLogKind, chosen.fileName);
  if (chosen.log.archived) {
    Qel::consoleLine("processing compressed " + path);
    unpack_archive(path, kTempCopyFile);
  } else {
    Qel::consoleLine("processing " + path);
    copy_log_snapshot(path, kTempCopyFile);
  }
  Qel::consoleLine("  parsing log");
  std::vector<std::string> lines = make_log_report(kTempCopyFile);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  Qel::replace_file_via_temp("parsed-log-" + stem + ".html", "", text);
  Qel::consoleLine("log parsing done!");
  return text;
}

}  // namespace LogParser
