// LogParser/LogList: the local page "/custom-logs". Without a log it lists the stored
// page-load logs of the logs folder ("logs/raw/" of the base directory), one table row
// per character with one link per stored run, archives in <small>; with a log (named
// by its stem, "<name>-<ascension>") it copies that log, or unpacks its bzip2 archive,
// into "temp-logparse-file.sqlite3" in the working directory, builds the report
// (LogReport), saves it as "parsed-log-<stem>.html" there and returns the same text.
//
// A log is chosen only among the listed ones: a stem that names none fails before any
// file is opened. When a run has both a plain log and an archive, the plain log is
// reported (it is deleted only after its archive was verified, so both exist only
// while archiving or after a failure). A plain log, which its database worker may be
// writing, is copied through SQLite's online backup, so the copy is one consistent
// state of the database. Links carry the stem and the pwd form-encoded, and the page
// HTML-escapes the names and attributes it shows.
//
// Thread contract: runs on the calling thread (the pipeline's request worker); takes no
// lock of its own. The copy holds a read lock on the log for the length of the copy
// (writers wait, see Qel::kBusyTimeoutMs). Console lines: "processing
// <log>" or "processing compressed <archive>", "  parsing log", the report's own line,
// and "log parsing done!". Failures are not caught here: SystemError for files,
// SQLite and bzip2, InternalError for a stem that is not listed and for the report's
// own faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace LogParser {

constexpr const char* kTempCopyFile = "temp-logparse-file.sqlite3";

struct ListedLog {
  std::string name;
  int64_t ascension = 0;
  bool archived = false;
  bool operator==(const ListedLog&) const = default;
};

// The log a file name of the logs folder names, if it names one:
// "<name>-<digits>.ascension-log.sqlite3" or the same with ".bz2". The name is
// everything before the last "-digits" that the suffix follows; digits that do not
// fit a whole number do not name a log.
std::optional<ListedLog> parse_log_file_name(const std::string& fileName);

// "<name>-<ascension>", the ascension in decimal without leading zeros.
std::string log_stem(const ListedLog& log);

// The list page (which absent) or the report of the listed log whose stem is `which`.
std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd);

// The report's two copy steps, each emptying `copyPath` first (and removing any
// journal beside it, which would otherwise be applied to the fresh copy).
// The plain log through the online backup. When no database worker of this process
// holds the log, it is opened for writing, so a hot journal left beside it is rolled
// back first (roll_back_hot_journal); otherwise it is only read.
void copy_log_snapshot(const std::string& logPath, const std::string& copyPath);
// Lets SQLite roll back the hot journal that a writer killed mid-transaction left beside
// the plain log at `logPath`: opens the log for writing and reads it. The journal of a
// writer still at work is not hot and stays. Only for a log no worker of this process
// holds; a file that is no database raises SQLite's error.
void roll_back_hot_journal(const std::string& logPath);
// The archive unpacked chunk by chunk; a damaged or short archive raises, and the copy
// keeps what was written before.
void unpack_archive(const std::string& archivePath, const std::string& copyPath);

// The HTML escape of text for element content and quoted attributes: & < > " ' become
// character references; every other byte passes unchanged.
std::string html_escape(std::string_view text);

}  // namespace LogParser
