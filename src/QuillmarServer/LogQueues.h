// QuillmarServer/LogQueues: the server's two text-log queues. `logChan` is drained
// by the one log-writer thread, which runs every queued log action in queue order, so
// the text logs are written by that thread alone; `drainChan` is drained by a reader
// that drops every action unrun (chat-like requests log into it and leave no lines).
//
// Thread contract: any thread may push onto either queue at any time; pushing never
// blocks. The writer and the drain reader are detached threads that run until the
// process ends and take only the queues' own mutexes. Each start function creates its
// queue and thread; the queue is shared by the thread and every context holding it.
#pragma once

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

// Runs one log action under a handler of every kind of error: a failure prints
// "writelog error: " and the printed error on standard output and is dropped.
void runLogAction(const Qel::LogAction& action);

// The log writer's loop, for ever: take the next action from the queue and run it.
[[noreturn]] void log_writer(const Qel::LogQueue& logChan);

// Creates `logChan` and starts its log-writer thread.
Qel::LogQueue startLogWriter();

// Creates `drainChan` and starts its reader, which takes every item and drops it.
Qel::LogQueue startDrainChan();

}  // namespace QuillmarServer
