// Stand-ins for the steps of the page handler that the login and the local pages
// provide (PageHandler.h). Each is replaced by its own
// module's definition, and this file then goes.
#include "proxy/PageHandler.h"

namespace Proxy {

SpecialAction localPage(const PageRequest&) { return {}; }

Qel::HttpResponse loginAction(const PageRequest& request) { return normalPipeline(request); }

}  // namespace Proxy
