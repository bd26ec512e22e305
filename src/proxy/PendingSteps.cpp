// Stand-ins for the steps of the page handler that the login, the local pages and the
// state copy on the game server provide (PageHandler.h). Each is replaced by its own
// module's definition, and this file then goes.
#include "proxy/PageHandler.h"

namespace Proxy {

SpecialAction localPage(const PageRequest&) { return {}; }

Qel::HttpResponse loginAction(const PageRequest& request) { return normalPipeline(request); }

std::string storeSettingsOnServer(const Qel::RefType&) { return ""; }

}  // namespace Proxy
