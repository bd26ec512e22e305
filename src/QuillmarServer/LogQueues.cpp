#include "QuillmarServer/LogQueues.h"

#include <iostream>

namespace QuillmarServer {

namespace {
void printWritelogError(const std::string& error) {
  std::cout << ("writelog error: " + error + "\n") << std::flush;
}
}  // namespace

void runLogAction(const Qel::LogAction& action) {
  try {
    if (action) action();
  } catch (const std::exception& e) {
    printWritelogError(Qel::printedError(e));
  } catch (...) {
    // Log actions run no Lua; anything else thrown is still only a lost line.
    printWritelogError(Qel::printedError(std::current_exception()));
  }
}

void log_writer(const Qel::LogQueue& logChan) {
  for (;;) {
    Qel::LogAction action;
    try {
      action = logChan->pop();
    } catch (const std::exception& e) {
      printWritelogError(Qel::printedError(e));
      continue;
    }
    runLogAction(action);
  }
}

Qel::LogQueue startLogWriter() {
  auto logChan = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  Qel::startThread("log writer", [logChan] { log_writer(logChan); });
  return logChan;
}

Qel::LogQueue startDrainChan() {
  auto drainChan = std::make_shared<Qel::BlockingQueue<Qel::LogAction>>();
  Qel::startThread("log drain", [drainChan] {
    for (;;) {
      // Dropped unrun: chat-like requests' text-log lines are never written.
      Qel::LogAction dropped = drainChan->pop();
    }
  });
  return drainChan;
}

}  // namespace QuillmarServer
