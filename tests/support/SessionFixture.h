// SessionFixture: a session and a page-request context for tests, built the way the
// server builds them, around a real keep-alive worker (`connchan`) for a given URL.
//
// The context's log queues are one real queue that nothing drains by itself: tests
// run the queued log actions when they like (`runLogActions`, into a private folder)
// and read the log files back, or just count the actions. The per-request operations
// are installed as the pipeline installs them: `httpreq` as `pageRequestFn`, a raw
// fetch with the refresh flag as `rawRetrieveFn`, a processing stand-in that returns
// the fetched page unchanged as `processPageFn`, and the cached status getter of the
// session as `apiStatusFn` (replaceable with `setApiStatusFn`). The timing-depth
// counter is a fresh one at 0.
//
// Building a fixture points the log folder of the Logging module
// (Logging::testing::setLogDirectory) at its private folder, for the whole process.
//
// Thread contract: build and query from the test's thread; the context may be used
// from any thread. One fixture per test; its log folder is removed with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Qel/Time.h"
#include "Qel/UtilTypes.h"

namespace QelTest {

class SessionFixture {
 public:
  // `baseUrl`: the game server's base URL (also the connection URL unless
  // `connectionUrl` is given). `workerClock` drives the worker's 60-second rule.
  explicit SessionFixture(const std::string& baseUrl, std::optional<std::string> cookie = std::nullopt,
                          Qel::Clock workerClock = Qel::systemClock(),
                          std::optional<std::string> connectionUrl = std::nullopt);
  ~SessionFixture();
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  Qel::RefType ref;                               // the page-request context
  std::shared_ptr<Qel::SessionDataType> session;  // its session record
  Qel::UpstreamChannel channel;                   // the worker's queue
  Qel::LogQueue logQueue;                         // both log queues of `ref`

  // Replaces the context's `apiStatusFn` (in `ref`; copies made before keep the old one).
  void setApiStatusFn(std::function<Qel::Waiter<std::string>(const Qel::RefType&)> fn);

  // Runs every log action queued so far (they write into `logDir()`); gives their count.
  int runLogActions();
  // The lines of one log file in `logDir()` (empty when it does not exist).
  std::vector<std::string> logLines(const std::string& fileName) const;
  const std::string& logDir() const { return logDir_; }

 private:
  std::string logDir_;
};

}  // namespace QelTest
