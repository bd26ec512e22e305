// TestContext: builds the request context (`Qel::RefType`) a test hands to the code
// under test, so that no test assembles one field by field. A fresh builder gives the
// smallest context that logs: one new log queue as both the log and the http-log
// queue (nothing drains it), the unused-name list, and a timing depth at 0; there is
// no connection, no session record and no per-request operation, and the state is not
// valid. Each setter adds or replaces one part; `build` may be called more than once,
// and contexts built before a change keep what they had (they share the queue, the
// session record and the timing depth, as copies of one request's context do).
//
// Thread contract: a builder is used from one thread; the contexts it builds are values
// that may be copied to and used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Qel/UtilTypes.h"

namespace QelTest {

class TestContext {
 public:
  using PageRequestFn = std::function<Qel::Waiter<Qel::PageResult>(
      const Qel::RefType&, const Qel::Uri&, const std::optional<Qel::FormParams>&, bool refresh)>;
  using ApiStatusFn = std::function<Qel::Waiter<std::string>(const Qel::RefType&)>;

  TestContext();

  // One queue for both logs, or a queue each.
  TestContext& logQueue(Qel::LogQueue both);
  TestContext& logQueues(Qel::LogQueue log, Qel::LogQueue httpLog);
  TestContext& connection(Qel::ConnectionType connection);
  // A connection that carries only this cookie (the one set before keeps its other parts).
  TestContext& cookie(std::optional<std::string> cookie);
  TestContext& session(std::shared_ptr<Qel::SessionDataType> session);
  // Every per-request operation at once, or one of them (the others stay unset).
  TestContext& processing(Qel::ProcessingRefStuff processing);
  TestContext& pageRequestFn(PageRequestFn fn);
  TestContext& apiStatusFn(ApiStatusFn fn);
  TestContext& stateValid(bool valid = true);

  Qel::RefType build() const { return ref_; }

 private:
  Qel::ProcessingRefStuff& processingPart();

  Qel::RefType ref_;
};

}  // namespace QelTest
