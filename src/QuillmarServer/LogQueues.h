// QuillmarServer/LogQueues: the server's two text-log queues. `logChan` is drained
// by the one log-writer thread, which runs every queued log action in queue order, so
// the text logs are written by that thread alone; `drainChan` is drained by a reader
// that drops every action unrun (chat-like requests log into it and leave no lines).
// The writer runs each batch inside a Logging::LogBatch: the batch's lines are
// appended at its end with one open, one write and one close per file, each file's
// lines in queue order; a line that cannot be written prints "writelog error: " (or
// the Lua log's own "lua_log_line error:") and the other files' lines still go out.
//
// Both readers take their queue in batches: the first line after a quiet spell wakes
// the reader, which then lets `kLogGather` pass (or `kLogBatchWake` lines gather)
// before it takes everything queued, and goes on gathering while lines keep coming,
// so a busy session costs one timed sleep of the reader per batch and no wake-up per
// line. At a normal exit (`exit`, or returning from main) every
// line queued on a log writer's queue by then is still written, in order.
//
// Thread contract: any thread may push onto either queue at any time; pushing never
// blocks. The writer and the drain reader are detached threads that run until the
// process ends. A writer holds the right to run its batches while it runs one; the
// exit flush takes the same right (waiting up to 5 s for it), so lines never pass
// each other. Each start function
// creates its queue and thread; the queue is shared by the thread and every context
// holding it.
#pragma once

#include <chrono>
#include <cstddef>

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

constexpr std::chrono::milliseconds kLogGather{100};
constexpr size_t kLogBatchWake = 1024;

// Runs one log action under a handler of every kind of error: a failure prints
// "writelog error: " and the printed error on standard output and is dropped.
void runLogAction(const Qel::LogAction& action);

// The log writer's loop, for ever: take the next batch from the queue and run it. The
// queue is also flushed at a normal exit from then on.
[[noreturn]] void log_writer(const Qel::LogQueue& logChan);

// Creates `logChan` and starts its log-writer thread.
Qel::LogQueue startLogWriter();

// Writes now, in order, whatever is queued on every log writer's queue, after the batch
// a writer may be running (waiting up to 5 s for it). Runs at a normal exit; a program
// that ends without its exit handlers calls it first.
void flush_log_writers();

// Creates `drainChan` and starts its reader, which takes every item and drops it.
Qel::LogQueue startDrainChan();

}  // namespace QuillmarServer
