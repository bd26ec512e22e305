/*
 * Builds a live page-request context around a worker channel and wires the per-request operations
 * so that each stage reaches the next through the context it is handed: `processPageFn` calls
 * `rawRetrieveFn`, which calls `pageRequestFn`. The log folder is set before the channel is made,
 * and the session record is filled before the context takes it. Log actions pile up in the shared
 * queue until `runLogActions` runs them on the caller's thread; only then can `logLines` read what
 * they wrote.
 */
#include "SessionFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Logging/Logging.h"
#include "Qel/Http.h"
#include "Qel/SessionStatus.h"
#include "Qel/UpstreamWorker.h"
#include "Qel/Util.h"
#include "TestContext.h"

namespace QelTest {

using namespace Qel;

SessionFixture::SessionFixture(const std::string& baseUrl, std::optional<std::string> cookie, Clock workerClock,
                               std::optional<std::string> connectionUrl) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-session-XXXXXX").string();
  // mkdtemp writes the real name over the X's in the buffer itself, so `tmpl` names the new folder
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw SystemError("mkdtemp failed");
  logDir_ = tmpl;
  Logging::testing::setLogDirectory(logDir_);

  channel = connchan(connectionUrl.value_or(baseUrl), std::move(workerClock));
  session = std::make_shared<SessionDataType>();
  session->apiStatusCache = Qel::newApiStatusCache();
  session->lastRequestTime = std::make_shared<Cell<UtcTime>>(nowUtc());
  session->itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataType>>>();
  session->logDbJob = [](std::string_view, DbJob) {};
  session->stateDbJob = [](const RefType&, DbJob) {};
  session->sessionStateRef = std::make_shared<Cell<std::optional<SessionState>>>();
  session->luaInstances =
      std::make_shared<Cell<std::map<std::pair<std::string, std::string>, std::shared_ptr<LuaInstanceCell>>>>();

  auto base = Uri::parseAbsolute(baseUrl);
  if (!base) throw InternalError("SessionFixture: base URL does not parse: " + baseUrl);
  ProcessingRefStuff p;
  p.pageRequestFn = httpreq;
  p.rawRetrieveFn = [](const RefType& r, const Uri& uri, const std::optional<FormParams>& params) {
    return refProcessing(r).pageRequestFn(r, uri, params, true);
  };
  p.processPageFn = [](const RefType& r, const Uri& uri,
                       const std::optional<FormParams>& params) -> Waiter<ProcessedPage> {
    // The fetch operation is called at once; the returned closure only waits for its page. Looking
    // it up in `r` means a replaced operation is honoured.
    auto fetch = refProcessing(r).rawRetrieveFn(r, uri, params);
    return [fetch] {
      PageResult page = fetch();
      return ProcessedPage{false, page.body, page.finalUri};
    };
  };
  p.apiStatusFn = Qel::cachedApiStatusGetter;
  ref = TestContext()
            .connection(ConnectionType{std::move(cookie), "quillmar-test-agent", *base, channel})
            .session(session)
            .processing(std::move(p))
            .build();
  logQueue = ref.logstuff.logQueue;
}

SessionFixture::~SessionFixture() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(logDir_, ec);
}

void SessionFixture::setApiStatusFn(std::function<Waiter<std::string>(const RefType&)> fn) {
  ref.processingstuff->apiStatusFn = std::move(fn);
}

int SessionFixture::runLogActions() {
  int n = 0;
  // Runs until the queue is empty, so an action queued by a running action is run and counted too.
  while (auto action = logQueue->tryPop()) {
    (*action)();
    ++n;
  }
  return n;
}

std::vector<std::string> SessionFixture::logLines(const std::string& fileName) const {
  std::vector<std::string> lines;
  std::ifstream in(logDir_ + "/" + fileName, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace QelTest
