#include "LogParser/LogArchive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "LogParser/LogArchiveTesting.h"
#include "LogParser/LogList.h"
#include "Qel/Concurrent.h"
#include "Qel/Files.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace LogParser {

namespace archive_testing {

namespace {

struct HookCell {
  std::mutex mutex;
  Hooks hooks;  // guarded by mutex
};

HookCell& hookCell() {
  static HookCell* cell = new HookCell;  // never destroyed: archivers may outlive main
  return *cell;
}

Hooks currentHooks() {
  HookCell& cell = hookCell();
  std::lock_guard<std::mutex> lock(cell.mutex);
  return cell.hooks;
}

}  // namespace

void setArchiveHooks(Hooks hooks) {
  HookCell& cell = hookCell();
  std::lock_guard<std::mutex> lock(cell.mutex);
  cell.hooks = std::move(hooks);
}

}  // namespace archive_testing

namespace {

using archive_testing::Step;

constexpr int64_t kPauseMicros = 100000;

void pause() {
  auto hooks = archive_testing::currentHooks();
  if (hooks.pause)
    hooks.pause(kPauseMicros);
  else
    std::this_thread::sleep_for(std::chrono::microseconds(kPauseMicros));
}

void reached(Step step, const std::string& logPath) {
  auto hooks = archive_testing::currentHooks();
  if (hooks.reached) hooks.reached(step, logPath);
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  raiseFileError(path, "doesFileExist", errno);
}

// The runs some archiver of this process is working on, by log path.
class RunClaim {
 public:
  explicit RunClaim(std::string logPath) : logPath_(std::move(logPath)) {
    Runs& runs = inProgress();
    std::lock_guard<std::mutex> lock(runs.mutex);
    held_ = runs.paths.insert(logPath_).second;
  }
  ~RunClaim() {
    if (!held_) return;
    Runs& runs = inProgress();
    std::lock_guard<std::mutex> lock(runs.mutex);
    runs.paths.erase(logPath_);
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  bool held() const { return held_; }

 private:
  struct Runs {
    std::mutex mutex;
    std::set<std::string> paths;  // guarded by mutex
  };
  static Runs& inProgress() {
    static Runs* runs = new Runs;  // never destroyed, like the hooks
    return *runs;
  }
  std::string logPath_;
  bool held_ = false;
};

// Why the log must not be archived now, if it must not: a database that may be written
// (a worker of ours holds it) or that another connection is in the middle of changing.
// A journal that a killed writer left is rolled back first, so such a log is archived.
std::optional<std::string> whyInUse(const std::string& logPath) {
  if (Qel::dbWorkerOpenFor(logPath)) return "the log is open for writing";
  if (fileExists(logPath + "-journal")) {
    try {
      roll_back_hot_journal(logPath);
    } catch (const std::exception& e) {
      return Qel::printedError(e);
    }
  }
  for (const char* suffix : {"-journal", "-wal"})
    if (fileExists(logPath + suffix)) return logPath + suffix + " exists";
  return std::nullopt;
}

// The archive under its temporary name: created exclusively beside the log, removed
// again when it goes unless it was published under the final name.
class TempArchive {
 public:
  explicit TempArchive(const std::string& archivePath) {
    for (long n = static_cast<long>(getpid());; ++n) {
      path_ = archivePath + ".partial-" + std::to_string(n);
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = UniqueFd(fd);
        break;
      }
      if (errno != EEXIST && errno != EINTR) raiseFileError(path_, "openFile", errno);
    }
  }
  ~TempArchive() {
    if (published_) return;
    fd_ = UniqueFd();
    ::unlink(path_.c_str());  // ours and unverified (or wrong): nothing is lost
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::vector<std::string>& chunks, std::optional<size_t> failAfter) {
    size_t written = 0;
    for (const std::string& chunk : chunks) {
      if (failAfter && written + chunk.size() > *failAfter) {
        writeAll(fd_.get(), std::string_view(chunk).substr(0, *failAfter - written), path_);
        raiseFileError(path_, "write", ENOSPC);
      }
      writeAll(fd_.get(), chunk, path_);
      written += chunk.size();
    }
    syncFd(fd_.get(), path_);
    fd_.close(path_);
  }

  // Gives the file the final name, failing (and keeping this name) when a file is
  // there already. Where the filesystem has no renameat2, link(2) does the same.
  void publishAs(const std::string& archivePath, bool byLink) {
    if (!byLink) {
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, archivePath.c_str(), RENAME_NOREPLACE) == 0) {
        published_ = true;
        return;
      }
      if (errno != EINVAL && errno != ENOSYS) raiseFileError(path_, "rename to " + archivePath, errno);
    }
    if (::link(path_.c_str(), archivePath.c_str()) != 0) raiseFileError(path_, "link to " + archivePath, errno);
    published_ = true;
    ::unlink(path_.c_str());  // a leftover second name of a complete archive is harmless
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool published_ = false;
};

// Compares a stream fed in pieces with a file read in chunks.
class SameAsFile {
 public:
  explicit SameAsFile(const std::string& path) : reader_(path) {}
  void take(std::string_view piece) {
    while (same_ && !piece.empty()) {
      if (offset_ == current_.size()) {
        std::optional<std::string> chunk = reader_.next();
        if (!chunk) {
          same_ = false;  // the stream is longer than the file
          return;
        }
        current_ = std::move(*chunk);
        offset_ = 0;
      }
      size_t n = std::min(piece.size(), current_.size() - offset_);
      if (piece.compare(0, n, std::string_view(current_).substr(offset_, n)) != 0) same_ = false;
      offset_ += n;
      piece.remove_prefix(n);
    }
  }
  // True when everything matched and the file has nothing more.
  bool sameToTheEnd() { return same_ && offset_ == current_.size() && !reader_.next(); }

 private:
  ChunkReader reader_;
  std::string current_;
  size_t offset_ = 0;
  bool same_ = true;
};

// Reads the archive back (paced), unpacks it and compares it with the log.
bool archiveMatchesLog(const std::string& archivePath, const std::string& logPath) {
  std::vector<std::string> archive;
  {
    ChunkReader reader(archivePath);
    archive = throttled_chunks([&] { return reader.next(); });
  }
  SameAsFile log(logPath);
  Bzip2Decompressor unpack(archivePath);
  for (const std::string& chunk : archive) unpack.feed(chunk, [&](std::string_view piece) { log.take(piece); });
  unpack.finish();
  return log.sameToTheEnd();
}

}  // namespace

std::vector<std::string> throttled_chunks(const ChunkSource& data) {
  std::vector<std::string> chunks;
  while (std::optional<std::string> chunk = data()) {
    pause();
    chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

void archive_log(const std::string& name, int64_t i) {
  const std::string logPath =
      Qel::getFilePath("sqlite3 log", name + "-" + std::to_string(i) + ".ascension-log.sqlite3");
  // Claimed before anything is looked at, so a run another archiver is finishing is
  // never taken for a failed one ("already exists").
  RunClaim claim(logPath);
  if (!fileExists(logPath)) return;
  if (!claim.held()) {
    Qel::consoleLine("not compressing " + logPath + ": another archiver is working on it");
    return;
  }
  const std::string archivePath = logPath + ".bz2";
  if (fileExists(archivePath)) {
    Qel::consoleLine("Error: " + Qel::show(archivePath) + " already exists.");
    return;
  }
  if (auto why = whyInUse(logPath)) {
    Qel::consoleLine("not compressing " + logPath + ": " + *why);
    return;
  }
  const archive_testing::Hooks hooks = archive_testing::currentHooks();

  Qel::consoleLine("compressing " + logPath);
  std::vector<std::string> compressed;
  {
    ChunkReader log(logPath);
    Bzip2Compressor packer([&] { return log.next(); });
    compressed = throttled_chunks([&] { return packer.next(); });
  }
  if (hooks.alterArchive) hooks.alterArchive(compressed);

  TempArchive temp(archivePath);
  temp.write(compressed, hooks.failWriteAfter);
  compressed = {};
  Qel::consoleLine("compressed " + logPath);
  reached(Step::ArchiveWritten, logPath);

  if (!archiveMatchesLog(temp.path(), logPath)) {
    Qel::consoleLine("Error: compressed file is different from the original.");
    return;  // the temporary archive goes; the log stays
  }
  // The log may have been opened while it was packed: then it is no longer ours.
  if (auto why = whyInUse(logPath)) {
    Qel::consoleLine("not compressing " + logPath + ": " + *why);
    return;
  }
  temp.publishAs(archivePath, hooks.publishByLink);
  Qel::sync_folder_of(archivePath);
  reached(Step::ArchivePublished, logPath);

  Qel::consoleLine("compression ok, removing file " + logPath);
  if (::unlink(logPath.c_str()) != 0) raiseFileError(logPath, "removeFile", errno);
  Qel::sync_folder_of(logPath);
}

void compress_old_logs(const std::string& name, int64_t n) {
  try {
    for (int64_t i = 1; i < n; ++i) archive_log(name, i);
  } catch (const std::exception&) {
    // Our error types all derive from std::exception; anything else is not ours to
    // swallow and goes on to the thread's own handler.
    Qel::reportThreadError(("compress_old_logs " + Qel::show(name)).c_str(), std::current_exception());
  }
}

}  // namespace LogParser
