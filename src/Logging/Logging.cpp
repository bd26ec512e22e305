#include "Logging/Logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "Qel/Files.h"
#include "Qel/Util.h"

namespace Logging {

namespace {

// The four log paths of one folder. Made once per change of folder (only the testing
// hook changes it) and never freed: queued actions point to the paths of the folder
// they were made for.
struct LogFolder {
  std::string timing, lua, http, downloaded;
};

LogFolder makeFolder(const std::string& dir) {
  auto in = [&](const char* fileName) { return dir.empty() ? std::string(fileName) : dir + "/" + fileName; };
  return {in("timing-log.txt"), in("lua-log.txt"), in("http-log.txt"), in("files-downloaded.txt")};
}

}  // namespace

// A kept Lua-log text with the folder its lines go to.
struct detail::LuaLineTarget {
  const LogFolder* folder;
  std::string text;
};

namespace {

// Never destroyed: detached threads (reply threads, fetch threads, the log writer) may
// still log while the process exits, after static objects have been destroyed.
struct Settings {
  std::mutex mutex;
  std::atomic<bool> hasClock{false};              // whether `clock` is set; read without the mutex
  Qel::Clock clock;                               // empty: the system clock
  std::deque<LogFolder> folders;                  // every folder set so far, the current one last
  std::atomic<const LogFolder*> folder{nullptr};  // the current one; read without the mutex
  // Every label text kept so far, by folder.
  std::map<std::pair<const LogFolder*, std::string>, detail::LuaLineTarget> luaTargets;

  Settings() { folder.store(&folders.emplace_back(makeFolder(""))); }
};
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

const LogFolder& currentFolder() { return *settings().folder.load(std::memory_order_acquire); }

// How far an append got before it failed.
struct AppendFailure {
  std::string error;  // "<path>: <step>: <reason>", as its SystemError prints
  size_t written;     // bytes that reached the file
};

// One open, one gathered write of the pieces in order, one close: the file may be moved
// or deleted between appends.
std::optional<AppendFailure> appendBytes(const std::string& path, std::vector<std::string_view> pieces) {
  auto failure = [&](const char* step, int err, size_t written) {
    return AppendFailure{path + ": " + step + ": " + std::strerror(err), written};
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure("openFile", errno, 0);
  size_t done = 0;
  const int writeErrno = Qel::write_all(fd, std::move(pieces), &done);
  if (::close(fd) != 0 && writeErrno == 0) return failure("write", errno, 0);  // nothing is sure
  if (writeErrno != 0) return failure("write", writeErrno, done);
  return std::nullopt;
}

// The batch open on this thread, if any (the log writer's, while it runs a batch).
thread_local LogBatch* openBatch = nullptr;

void printLuaLineError(const std::string& error) { Qel::consoleLine("lua_log_line error:" + error); }

}  // namespace

// Where a log action's line goes: the batch open on this thread, else straight to its
// file. `path` is one of a kept folder's.
struct detail::LineSink {
  // Raises SystemError when a line written at once fails.
  static void append(const std::string& path, std::string line, bool luaLine = false) {
    if (LogBatch* batch = openBatch) {
      batch->hold(path, std::move(line), luaLine);
      return;
    }
    if (auto failure = appendBytes(path, {line, "\n"})) throw Qel::SystemError(failure->error);
  }
};

LogBatch::LogBatch(FailureReport reportFailure) : reportFailure_(reportFailure) {
  if (openBatch) throw Qel::InternalError("A log batch inside another one");
  openBatch = this;
}

LogBatch::~LogBatch() {
  openBatch = nullptr;
  try {
    write();
  } catch (const std::exception&) {
    // Only the console can fail here (a report's line): there is nowhere left to say so.
  }
}

void LogBatch::hold(const std::string& path, std::string line, bool luaLine) {
  File* file = nullptr;
  for (File& f : files_) {
    if (f.path == &path || *f.path == path) {
      file = &f;
      break;
    }
  }
  if (!file) file = &files_.emplace_back(File{&path, {}, {}, 0});
  file->size += line.size() + 1;
  if (line.size() >= kOwnPiece) {
    // Kept as it is, not copied into the run of short lines.
    file->pieces.push_back(std::move(line));
    file->pieces.emplace_back("\n");
  } else {
    if (file->pieces.empty() || file->pieces.back().size() >= kOwnPiece) file->pieces.emplace_back();
    file->pieces.back() += line;
    file->pieces.back() += '\n';
  }
  file->lineEnds.emplace_back(file->size, luaLine);
}

void LogBatch::write() {
  std::vector<File> files = std::exchange(files_, {});
  for (const File& f : files) {
    std::optional<AppendFailure> failure =
        appendBytes(*f.path, std::vector<std::string_view>(f.pieces.begin(), f.pieces.end()));
    if (!failure) continue;
    for (const auto& [end, luaLine] : f.lineEnds) {
      if (end <= failure->written) continue;  // this line reached the file whole
      if (luaLine)
        printLuaLineError(failure->error);
      else
        reportFailure_(failure->error);
    }
  }
}

namespace {

void appendLine(const std::string& path, std::string line) { detail::LineSink::append(path, std::move(line)); }

// The action runs once: its line moves on into the batch.
LogAction appendAction(const std::string& path, std::string line) {
  return [path = &path, line = std::move(line)]() mutable { appendLine(*path, std::move(line)); };
}

// A long line (the parameters of a large form post) is written without waiting for the
// writer's batch to gather, so it is held no longer than it must be.
void queueLine(const Qel::LogQueue& queue, const std::string& path, std::string line) {
  const bool large = line.size() >= LogBatch::kOwnPiece;
  LogAction action = appendAction(path, std::move(line));
  if (large)
    queue->pushNow(std::move(action));
  else
    queue->push(std::move(action));
}

std::string formatMs(const char* format, double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, ms);
  return buf;
}

// The depth may have been reset to 0 by the request worker while this interval was
// open; lowering it then must not take it below 0.
void lowerDepth(std::atomic<int64_t>& depth) {
  int64_t d = depth.load();
  while (d > 0 && !depth.compare_exchange_weak(d, d - 1)) {
  }
}

std::string depthMarker(int64_t depth) { return std::string(depth > 0 ? static_cast<size_t>(depth) : 0, ':'); }

// Built in one string: hook runs write several of these per call.
std::string timingLine(UtcTime t, const std::string& marker, char sign, const std::string& label) {
  std::string line;
  line.reserve(48 + marker.size() + label.size());
  line += "  [";
  const size_t timeStart = line.size();
  Qel::showsPrec(line, 0, t);
  const size_t timeLength = line.size() - timeStart;
  if (timeLength < 35) line.append(35 - timeLength, ' ');
  line += ' ';
  line += marker;
  line += sign;
  line += "] ";
  line += label;
  return line;
}

}  // namespace

void queue_log_action(const RefType& ref, LogAction action) { Qel::refLogQueue(ref)->push(std::move(action)); }

void write_timing_log(const RefType& ref, std::string line) {
  queue_log_action(ref, appendAction(currentFolder().timing, std::move(line)));
}

void log_http_timing(const RefType& ref, std::string text, UtcTime start, UtcTime end) {
  text.insert(0, formatMs("[%8.1fms] ", elapsed_ms(start, end)));  // in place when there is room
  queueLine(ref.logstuff.httpLogQueue, currentFolder().http, std::move(text));
}

namespace {
void queueDownloaded(const RefType& ref, std::string printedLabel, const std::optional<FormParams>& params) {
  std::string line = std::move(printedLabel);
  line += "  ";
  Qel::showsMasked(line, params);
  queueLine(Qel::refLogQueue(ref), currentFolder().downloaded, std::move(line));
}
}  // namespace

void log_downloaded_file(const RefType& ref, const std::string& label, const std::optional<FormParams>& params) {
  queueDownloaded(ref, Qel::show(label), params);
}

void log_downloaded_file(const RefType& ref, const Qel::Uri& label, const std::optional<FormParams>& params) {
  queueDownloaded(ref, Qel::show(label), params);
}

double elapsed_ms(UtcTime start, UtcTime end) {
  // Whole microseconds convert to double exactly; the one division is the only rounding.
  return static_cast<double>(end.micros - start.micros) / 1000.0;
}

void debug_print(const RefType&, const std::string&) {}
void debug_print_text(const std::string&) {}

const detail::LuaLineTarget* LuaLogLabel::target() const {
  const LogFolder* folder = &currentFolder();
  const detail::LuaLineTarget* t = target_.load(std::memory_order_acquire);
  if (t && t->folder == folder) return t;
  Settings& s = settings();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto key = std::make_pair(folder, text_);
    auto it = s.luaTargets.find(key);
    if (it == s.luaTargets.end()) it = s.luaTargets.emplace(key, detail::LuaLineTarget{folder, text_}).first;
    t = &it->second;
  }
  target_.store(t, std::memory_order_release);
  return t;
}

namespace testing {
void setClock(Qel::Clock clock) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clock = std::move(clock);
  s.hasClock.store(static_cast<bool>(s.clock));
}
void setLogDirectory(std::string dir) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder.store(&s.folders.emplace_back(makeFolder(dir)), std::memory_order_release);
}
}  // namespace testing

namespace detail {

UtcTime now() {
  Settings& s = settings();
  if (!s.hasClock.load()) return Qel::nowUtc();  // the usual case: no lock
  Qel::Clock clock;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.clock) return Qel::nowUtc();
    clock = s.clock;
  }
  return clock();
}

namespace {

// The lines of an interval are formatted by the log writer, from what the caller's
// thread captured: the caller pays for one queued action per line and no formatting.
void queueTimingLine(const RefType& ref, UtcTime t, int64_t depth, char sign, const std::string& label,
                     double elapsedMs = -1) {
  queue_log_action(ref, [path = &currentFolder().timing, t, depth, sign, label, elapsedMs] {
    std::string line = timingLine(t, depthMarker(depth), sign, label);
    if (sign == '<') line += formatMs(" (%7.1fms)", elapsedMs);
    appendLine(*path, std::move(line));
  });
}

}  // namespace

void timeInterval(const RefType& ref, const std::string& label, const std::function<void()>& body) {
  UtcTime start = now();
  std::atomic<int64_t>& depth = Qel::refTimingDepth(ref);
  const int64_t outer = depth.load();
  queueTimingLine(ref, start, outer, '>', label);
  depth.fetch_add(1);
  try {
    body();
  } catch (const std::exception& e) {
    Qel::consoleLine("log:" + label + " exception: " + Qel::printedError(e));
    lowerDepth(depth);
    throw;
  } catch (...) {
    // Not one of our errors (a Lua error unwinding to its protected call): restore the
    // depth and let it through untouched.
    lowerDepth(depth);
    throw;
  }
  lowerDepth(depth);
  UtcTime end = now();
  queueTimingLine(ref, end, outer, '<', label, elapsed_ms(start, end));
}

namespace {
// Run by the log writer.
void writeLuaLine(const std::string& path, const std::string& text, double ms) {
  try {
    detail::LineSink::append(path, formatMs("[%8.1fms] ", ms) + text, true);
  } catch (const std::exception& e) {
    printLuaLineError(Qel::printedError(e));
  }
}
}  // namespace

void queueLuaLine(const RefType& ref, std::string text, UtcTime start, UtcTime end) {
  queue_log_action(ref, [path = &currentFolder().lua, text = std::move(text), ms = elapsed_ms(start, end)] {
    writeLuaLine(*path, text, ms);
  });
}

void queueLuaLine(const RefType& ref, const LuaLogLabel& label, UtcTime start, UtcTime end) {
  // Two words, trivially copied: the queued function holds them in place, with no
  // allocation.
  queue_log_action(ref, [target = label.target(), ms = elapsed_ms(start, end)] {
    writeLuaLine(target->folder->lua, target->text, ms);
  });
}

void printLogHttpFailure(const std::string& label) {
  std::string error = Qel::printedError(std::current_exception());
  Qel::consoleLine("log_http:" + label + " exception: " + error);
}

}  // namespace detail

}  // namespace Logging
