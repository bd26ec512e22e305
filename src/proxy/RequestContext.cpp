#include "proxy/RequestContext.h"

#include <exception>

#include "Logging/Logging.h"
#include "Qel/Command.h"
#include "Qel/Http.h"
#include "Qel/SessionStatus.h"
#include "Qel/Util.h"
#include "proxy/PageProcessing.h"

namespace Proxy {

using Qel::FormParams;
using Qel::RefType;
using Qel::Uri;

Qel::ProcessingRefStuff pageRequestOperations() {
  return Qel::ProcessingRefStuff{processpage, rawRetrieve, Qel::httpreq, Qel::cachedApiStatusGetter};
}

RefType makeRef(const RefType& ref) {
  // The operations go in first: the status request below is sent through the
  // context's own `pageRequestFn`, and the state load reads the status through its
  // `apiStatusFn`.
  RefType completed = ref;
  completed.processingstuff = pageRequestOperations();
  bool valid;
  try {
    Qel::prefetchApiStatus(completed);
    Qel::loadStateFromDatabase(completed);
    valid = true;
  } catch (const std::exception& e) {
    Qel::consoleLine("loadstate exception: " + Qel::printedError(e));
    valid = false;
  }
  completed.stateValid = valid;
  return completed;
}

Qel::Waiter<Qel::PageResult> rawRetrieve(const RefType& ref, const Uri& url,
                                         const std::optional<FormParams>& params) {
  Logging::log_downloaded_file(ref, url, params);
  // httpreq's waiter already holds its one outcome for any number of runs from any
  // thread, and its reply work runs whether or not anyone waits, so it is handed on
  // as it is rather than copied into a further cell by a thread of its own.
  return Qel::refProcessing(ref).pageRequestFn(ref, url, params, /*refresh=*/true);
}

Qel::Waiter<Qel::ProcessedPage> fetchPageUnprocessed(const RefType& ref, const Uri& url,
                                                     const std::optional<FormParams>& params) {
  return Qel::mapWaiter(Qel::refProcessing(ref).rawRetrieveFn(ref, url, params), [](Qel::PageResult page) {
    return Qel::ProcessedPage{false, std::move(page.body), std::move(page.finalUri)};
  });
}

}  // namespace Proxy
