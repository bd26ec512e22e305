#include "Logging/Logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "Qel/Util.h"

namespace Logging {

namespace {

// Never destroyed: detached threads (reply threads, fetch threads, the log writer) may
// still log while the process exits, after static objects have been destroyed.
struct Settings {
  std::mutex mutex;
  std::atomic<bool> hasClock{false};  // whether `clock` is set; read without the mutex
  Qel::Clock clock;          // empty: the system clock
  std::string logDirectory;  // empty: the working directory
};
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

std::string logPath(const char* fileName) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.logDirectory.empty()) return fileName;
  return s.logDirectory + "/" + fileName;
}

// Open, append one line, close: the file may be moved or deleted between lines.
void appendLine(const std::string& path, const std::string& line) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) throw Qel::SystemError(path + ": openFile: " + std::strerror(errno));
  bool ok =
      std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fputc('\n', f) != EOF;
  int writeErrno = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    writeErrno = errno;
  }
  if (!ok) throw Qel::SystemError(path + ": write: " + std::strerror(writeErrno));
}

LogAction appendAction(const char* fileName, std::string line) {
  return [path = logPath(fileName), line = std::move(line)] { appendLine(path, line); };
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

std::string depthMarker(int64_t depth) {
  return std::string(depth > 0 ? static_cast<size_t>(depth) : 0, ':');
}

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

void queue_log_action(const RefType& ref, LogAction action) {
  Qel::refLogQueue(ref)->push(std::move(action));
}

void write_timing_log(const RefType& ref, std::string line) {
  queue_log_action(ref, appendAction("timing-log.txt", std::move(line)));
}

void log_http_timing(const RefType& ref, const std::string& text, UtcTime start, UtcTime end) {
  std::string line = formatMs("[%8.1fms] ", elapsed_ms(start, end)) + text;
  ref.logstuff.httpLogQueue->push(appendAction("http-log.txt", std::move(line)));
}

namespace {
void queueDownloaded(const RefType& ref, std::string printedLabel,
                     const std::optional<FormParams>& params) {
  std::string line = std::move(printedLabel) + "  " + Qel::show(Qel::maskPassword(params));
  queue_log_action(ref, appendAction("files-downloaded.txt", std::move(line)));
}
}  // namespace

void log_downloaded_file(const RefType& ref, const std::string& label,
                         const std::optional<FormParams>& params) {
  queueDownloaded(ref, Qel::show(label), params);
}

void log_downloaded_file(const RefType& ref, const Qel::Uri& label,
                         const std::optional<FormParams>& params) {
  queueDownloaded(ref, Qel::show(label), params);
}

double elapsed_ms(UtcTime start, UtcTime end) {
  // Whole microseconds convert to double exactly; the one division is the only rounding.
  return static_cast<double>(end.micros - start.micros) / 1000.0;
}

void debug_print(const RefType&, const std::string&) {}
void debug_print_text(const std::string&) {}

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
  s.logDirectory = std::move(dir);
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
  queue_log_action(ref, [path = logPath("timing-log.txt"), t, depth, sign, label, elapsedMs] {
    std::string line = timingLine(t, depthMarker(depth), sign, label);
    if (sign == '<') line += formatMs(" (%7.1fms)", elapsedMs);
    appendLine(path, line);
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

void queueLuaLine(const RefType& ref, const std::string& text, UtcTime start, UtcTime end) {
  queue_log_action(ref, [path = logPath("lua-log.txt"), text, ms = elapsed_ms(start, end)] {
    try {
      appendLine(path, formatMs("[%8.1fms] ", ms) + text);
    } catch (const std::exception& e) {
      Qel::consoleLine("lua_log_line error:" + Qel::printedError(e));
    }
  });
}

void printLogHttpFailure(const std::string& label) {
  std::string error = Qel::printedError(std::current_exception());
  Qel::consoleLine("log_http:" + label + " exception: " + error);
}

}  // namespace detail

}  // namespace Logging
