// Logging: the four text logs ("timing-log.txt", "lua-log.txt", "http-log.txt",
// "files-downloaded.txt") and the timing of actions for them, plus the debug printer
// that swallows the program's trace texts.
//
// No function here touches a file. Each builds a log action (append one line to one
// file) and puts it on a queue of the request context; the server's log-writer thread
// runs the actions in queue order, a batch at a time inside a `LogBatch`, which appends
// each file's lines of the batch with one open, one write and one close. A file moved
// or deleted is created again by the next batch. Callers never wait for a disk. The
// timing-interval and Lua-log lines are formatted by that thread, from the times and
// depth taken in the caller's. The timing wrappers run the caller's action in the
// caller's thread and return its result.
//
// Thread contract: every function may be called from any thread. The only shared
// state touched is the context's timing-depth counter (atomic read-modify-write, never
// below 0) and the queues (their own mutex). The log folder is read without a lock;
// the testing hooks at the bottom, and a `LuaLogLabel`'s first line after a change of
// folder, take one mutex of this module, held only to copy or look up a setting.
//
// Lifetimes: a queued action may outlive its context, its caller and the label it was
// made for; what it points to (the folder's paths, a label's text) is kept for the
// life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "Qel/Time.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace Logging {

using Qel::FormParams;
using Qel::LogAction;
using Qel::RefType;
using Qel::UtcTime;

// Puts the action on the context's `logQueue` and returns at once.
void queue_log_action(const RefType& ref, LogAction action);

// Queues the append of `line` to "timing-log.txt" on the context's `logQueue`.
void write_timing_log(const RefType& ref, std::string line);

// Runs `action`, with a start line before it and an end line after it in the timing
// log; returns the action's result. A failing action prints
// "log:<label> exception: <error>" on standard output, writes no end line, restores
// the depth and rethrows the same error.
template <class F>
auto log_time_interval(const RefType& ref, const std::string& label, F&& action) -> std::invoke_result_t<F&>;

// One timing-log line: the label, ": " and the printed form of the value.
template <class T>
void log_time_url(const RefType& ref, const std::string& label, const T& value);

namespace detail {
struct LuaLineTarget;
struct LineSink;
}  // namespace detail

// A Lua-log text that one caller writes at every call (a host function's name). Its
// lines copy no text and allocate nothing: the first line after a change of folder
// keeps the text with that folder for the life of the process (equal texts share one),
// later lines point to it. Any thread may use a label; a copy has its own cache.
class LuaLogLabel {
 public:
  explicit LuaLogLabel(std::string text) : text_(std::move(text)) {}
  LuaLogLabel(const LuaLogLabel& other) : text_(other.text_), target_(other.target_.load()) {}
  LuaLogLabel(LuaLogLabel&& other) noexcept : text_(std::move(other.text_)), target_(other.target_.load()) {}
  LuaLogLabel& operator=(const LuaLogLabel&) = delete;

  const std::string& text() const { return text_; }
  // The kept text with the current folder's path.
  const detail::LuaLineTarget* target() const;

 private:
  std::string text_;
  // The kept text of the last line written; never freed.
  mutable std::atomic<const detail::LuaLineTarget*> target_{nullptr};
};

// Times `action` and appends "[%8.1fms] <text>" to "lua-log.txt"; returns the result.
// A failing action writes nothing; its error passes on unchanged.
template <class F>
auto lua_log_line(const RefType& ref, std::string text, F&& action) -> std::invoke_result_t<F&>;
template <class F>
auto lua_log_line(const RefType& ref, const LuaLogLabel& label, F&& action) -> std::invoke_result_t<F&>;

// Appends "[%8.1fms] <text>" (end minus start) to "http-log.txt" through the context's
// `httpLogQueue`, so chat-like requests still write it.
void log_http_timing(const RefType& ref, std::string text, UtcTime start, UtcTime end);

// Runs `action`; on a failure prints "log_http:<label> exception: <error>" on standard
// output and rethrows the same error. Writes no file.
template <class F>
auto log_http(const std::string& label, F&& action) -> std::invoke_result_t<F&>;
template <class F>
auto log_http_default(const std::string& label, F&& action) -> std::invoke_result_t<F&>;

// Appends "<printed label>  <printed parameters>" to "files-downloaded.txt", the value
// of every parameter named "password" written as "". A text label prints in quotes
// ("proxy:" + URI, from the request worker); a URI label prints as its plain text.
void log_downloaded_file(const RefType& ref, const std::string& label, const std::optional<FormParams>& params);
void log_downloaded_file(const RefType& ref, const Qel::Uri& label, const std::optional<FormParams>& params);

// The lines of a batch of log actions. While a batch is open on a thread, the lines
// that log actions run on that thread append are held; `write` appends them, for each
// file in turn with one open (O_APPEND, creating the file when it is missing), one
// write and one close, each file's lines in the order they came. Outside a batch an
// action appends its line at once, the same way.
//
// A line that cannot be written is lost and reported as it would be alone: a Lua-log
// line prints "lua_log_line error:" and the error, any other line is handed to the
// batch's `reportFailure` (the log writer prints "writelog error: " with it). The other
// files' lines are written all the same; of a file that fails in mid-write, the lines
// written whole before the failure stay and are not reported.
//
// Thread contract: a batch belongs to the thread that made it; it is open from its
// construction to its destruction, which writes what is still held. One batch per
// thread at a time: making a second one while one is open raises InternalError.
class LogBatch {
 public:
  using FailureReport = void (*)(const std::string& printedError);
  explicit LogBatch(FailureReport reportFailure);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Appends every held line, then holds nothing; the batch stays open.
  void write();

  // A line this long is held as it came, not copied in with the short ones.
  static constexpr size_t kOwnPiece = 64 * 1024;

 private:
  friend struct detail::LineSink;
  struct File {
    const std::string* path;                        // one of a kept folder's
    std::vector<std::string> pieces;                // the lines, each with its newline, in order
    std::vector<std::pair<size_t, bool>> lineEnds;  // where each line ends; whether a Lua-log one
    size_t size;                                    // of all pieces
  };
  void hold(const std::string& path, std::string line, bool luaLine);

  FailureReport reportFailure_;
  std::vector<File> files_;  // in the order of their first line
};

// Milliseconds from start to end (negative when end lies before start).
double elapsed_ms(UtcTime start, UtcTime end);

// Trace texts end here: no output, no file, no failure.
void debug_print(const RefType& ref, const std::string& text);
void debug_print_text(const std::string& text);

// ---------------------------------------------------------------------------------
// Hooks for tests. Production code never calls them.
namespace testing {
// The clock the timing functions read (default: the system clock).
void setClock(Qel::Clock clock);
// The folder the log files are written in ("" = the working directory, the default).
// Read when an action is built, so queued actions keep the folder they were made for.
void setLogDirectory(std::string dir);
}  // namespace testing

// ---------------------------------------------------------------------------------
// Implementation details of the templates above.
namespace detail {

UtcTime now();
// The timing-log interval around a type-erased action.
void timeInterval(const RefType& ref, const std::string& label, const std::function<void()>& body);
void queueLuaLine(const RefType& ref, std::string text, UtcTime start, UtcTime end);
void queueLuaLine(const RefType& ref, const LuaLogLabel& label, UtcTime start, UtcTime end);
// Prints the log_http failure line for the error being handled (inside a catch block).
void printLogHttpFailure(const std::string& label);

// Runs `f` through `wrap`, which takes a void() body, and hands back f's result.
template <class F, class Wrap>
auto runCapturing(F& f, Wrap&& wrap) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    wrap([&] { f(); });
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* result = nullptr;
    wrap([&] { result = &f(); });
    return static_cast<R>(*result);
  } else {
    std::optional<R> result;
    wrap([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace detail

template <class F>
auto log_time_interval(const RefType& ref, const std::string& label, F&& action) -> std::invoke_result_t<F&> {
  return detail::runCapturing(action,
                              [&](const std::function<void()>& body) { detail::timeInterval(ref, label, body); });
}

template <class T>
void log_time_url(const RefType& ref, const std::string& label, const T& value) {
  write_timing_log(ref, label + ": " + Qel::show(value));
}

template <class F>
auto lua_log_line(const RefType& ref, std::string text, F&& action) -> std::invoke_result_t<F&> {
  UtcTime start = detail::now();
  return detail::runCapturing(action, [&](auto&& body) {
    body();
    detail::queueLuaLine(ref, std::move(text), start, detail::now());
  });
}

template <class F>
auto lua_log_line(const RefType& ref, const LuaLogLabel& label, F&& action) -> std::invoke_result_t<F&> {
  UtcTime start = detail::now();
  return detail::runCapturing(action, [&](auto&& body) {
    body();
    detail::queueLuaLine(ref, label, start, detail::now());
  });
}

template <class F>
auto log_http(const std::string& label, F&& action) -> std::invoke_result_t<F&> {
  return detail::runCapturing(action, [&](auto&& body) {
    try {
      body();
    } catch (const std::exception&) {
      detail::printLogHttpFailure(label);
      throw;
    }
  });
}

template <class F>
auto log_http_default(const std::string& label, F&& action) -> std::invoke_result_t<F&> {
  return log_http(label, std::forward<F>(action));
}

}  // namespace Logging
