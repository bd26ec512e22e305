/*
 * Assembles a request context piece by piece in `ref_`, with setters that return the builder for
 * chaining. The connection and the processing part are optional, and the setters for a single
 * field create them when absent. Order matters: `connection` or `processing` called after such a
 * setter replaces the whole part, including the field just set.
 */
#include "TestContext.h"

#include <atomic>
#include <utility>
#include <vector>

namespace QelTest {

using namespace Qel;

TestContext::TestContext() {
  LogQueue queue = std::make_shared<BlockingQueue<LogAction>>();
  // The same queue is handed over twice, so log and http-log actions come out in one sequence
  // until `logQueues` separates them.
  ref_.logstuff = LogRefStuff{queue, queue, std::make_shared<Cell<std::vector<std::string>>>()};
  ref_.otherstuff.timingDepth = std::make_shared<std::atomic<int64_t>>(0);
}

TestContext& TestContext::logQueue(LogQueue both) { return logQueues(both, both); }

TestContext& TestContext::logQueues(LogQueue log, LogQueue httpLog) {
  ref_.logstuff.logQueue = std::move(log);
  ref_.logstuff.httpLogQueue = std::move(httpLog);
  return *this;
}

TestContext& TestContext::connection(ConnectionType connection) {
  ref_.otherstuff.connection = std::move(connection);
  return *this;
}

TestContext& TestContext::cookie(std::optional<std::string> cookie) {
  // An existing connection is kept, so only its cookie changes.
  if (!ref_.otherstuff.connection) ref_.otherstuff.connection.emplace();
  ref_.otherstuff.connection->connCookie = std::move(cookie);
  return *this;
}

TestContext& TestContext::session(std::shared_ptr<SessionDataType> session) {
  ref_.otherstuff.sessionData = std::move(session);
  return *this;
}

TestContext& TestContext::processing(ProcessingRefStuff processing) {
  ref_.processingstuff = std::move(processing);
  return *this;
}

TestContext& TestContext::pageRequestFn(PageRequestFn fn) {
  processingPart().pageRequestFn = std::move(fn);
  return *this;
}

TestContext& TestContext::apiStatusFn(ApiStatusFn fn) {
  processingPart().apiStatusFn = std::move(fn);
  return *this;
}

TestContext& TestContext::stateValid(bool valid) {
  ref_.stateValid = valid;
  return *this;
}

ProcessingRefStuff& TestContext::processingPart() {
  if (!ref_.processingstuff) ref_.processingstuff.emplace();
  return *ref_.processingstuff;
}

}  // namespace QelTest
