#include "proxy/PageHandler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "HardcodedGameStuff/MessageBox.h"
#include "HardcodedGameStuff/Refresh.h"
#include "Logging/Logging.h"
#include "Lua/Hooks.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "QuillmarServer/Responses.h"
#include "State/State.h"
#include "proxy/HookInputs.h"
#include "proxy/LocalPages.h"
#include "proxy/Login.h"
#include "proxy/RequestContext.h"
#include "proxy/ResponseFinishing.h"
#include "proxy/StateCopyTransport.h"

namespace Proxy {

using Logging::log_time_interval;
using Qel::HttpResponse;
using Qel::ProcessedPage;
using Qel::RefType;
using QuillmarServer::make_html_response;

namespace {

constexpr const char* kNoPagePlaceholder = "{ No page loaded. }";

std::string label(const PageRequest& request) { return Qel::show(request.uri); }

// The reference-data check starts at most once a second, not for every page: it reads
// two stamp files in a thread of its own to find, nearly always, data that are a day from
// old; a refresh that falls due starts at the next page a second on.
bool dataCheckDue() {
  static std::atomic<int64_t> next{0};  // steady clock, in nanoseconds
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t due = next.load();
  return now >= due && next.compare_exchange_strong(due, now + int64_t{1000000000});
}

HttpResponse dispatch(const PageRequest& request) {
  const std::string& path = request.uri.path();
  if (SpecialAction page = localPage(request)) return stateGuard(request, page);
  if (path == "/login.php" && request.params) return stateGuard(request, [&] { return loginAction(request); });
  return normalPipeline(request);
}

// The page step with scripts allowed: whatever `intercept.lua` fetched and returned.
ProcessedPage interceptPage(const PageRequest& request) {
  Lua::LuaOutcome<Lua::InterceptPage> outcome =
      Lua::run_intercept_hook(request.first, request.uri, request.requestParams, request.params ? "POST" : "GET");
  if (auto* failure = std::get_if<Lua::LuaFailure>(&outcome)) {
    std::string text = hookErrorText("intercept.lua error: ", *failure);
    Qel::consoleLine(text);
    return ProcessedPage{true, HardcodedGameStuff::add_error_message_to_page(text, kNoPagePlaceholder),
                         Qel::mkuri("/error")};
  }
  auto& page = std::get<Lua::InterceptPage>(outcome);
  return ProcessedPage{false, std::move(page.text), std::move(page.uri)};
}

}  // namespace

bool scriptsAllowed(const RefType& ref) {
  if (!Qel::canReadState(ref)) return false;
  std::optional<std::string> setting = State::getState(ref, "character", "run automation scripts");
  return !(setting && *setting == "no");
}

ProcessedPage getPage(const PageRequest& request) {
  return Qel::refProcessing(request.first).processPageFn(request.first, request.uri, request.params).take();
}

HttpResponse stateGuard(const PageRequest& request, const SpecialAction& action) {
  if (request.first.stateValid || request.uri.path() == "/login.php") return action();
  Qel::consoleLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, "
      "and don't log in while in valhalla!");
  ProcessedPage page = getPage(request);
  if (page.isErrorPage) return make_html_response(std::move(page.text), page.uri, {});
  const std::string& finalPath = page.uri.path();
  if (finalPath == "/fight.php" || finalPath == "/choice.php")
    return make_html_response(
        HardcodedGameStuff::add_error_message_to_page("Error: quillmar can't read state!", page.text), page.uri,
        {});
  return handlereq(request.first, request.uri, page.uri, {}, request.params, std::move(page.text));
}

HttpResponse normalPipeline(const PageRequest& request) {
  const RefType& first = request.first;
  const bool valid = Qel::canReadState(first);

  if (request.uri.path() == "/logout.php" && valid) {
    // Before the logout page itself: a failure here leaves the player logged in (500).
    std::string posted = storeSettingsOnServer(first);
    Qel::consoleLine(storedSettingsLine(posted));
  }

  ProcessedPage page =
      scriptsAllowed(first)
          ? log_time_interval(first, "intercepting: " + label(request), [&] { return interceptPage(request); })
          : log_time_interval(first, "run getpage for: " + label(request), [&] { return getPage(request); });
  if (page.isErrorPage) return make_html_response(std::move(page.text), page.uri, {});

  // After a page that ends in the afterlife, or when the state was not readable before
  // it, the rest of the request runs with the state of after the page.
  std::optional<RefType> second;
  if (!valid || page.uri.path() == "/afterlife.php")
    second =
        log_time_interval(first, "make ref-2 for: " + label(request), [&] { return makeRef(request.incoming); });
  const RefType& ref = second ? *second : first;

  if (scriptsAllowed(ref)) {
    Lua::LuaOutcome<std::string> automated = log_time_interval(ref, "automating: " + label(request), [&] {
      return Lua::run_automate_hook(ref, request.uri, page.uri, page.text, request.requestParams);
    });
    if (auto* failure = std::get_if<Lua::LuaFailure>(&automated)) {
      std::string text = hookErrorText("automate.lua error: ", *failure);
      Qel::consoleLine(text);
      return make_html_response(HardcodedGameStuff::add_error_message_to_page(text, page.text), page.uri, {});
    }
    page.text = std::move(std::get<std::string>(automated));
  }

  return log_time_interval(ref, "run handle request for: " + label(request), [&] {
    return handlereq(ref, request.uri, page.uri, {}, request.params, std::move(page.text));
  });
}

HttpResponse proxyHandler(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params,
                          const RefType& incoming) {
  // Returns at once unless the reference data are old, or while another check runs.
  if (dataCheckDue()) Qel::startThread("data files check", [] { HardcodedGameStuff::check_data_files(); });

  PageRequest request{requestUri, params, requestParams(requestUri, params), incoming, {}};
  request.first =
      log_time_interval(incoming, "make ref for: " + label(request), [&] { return makeRef(incoming); });
  return log_time_interval(request.first, "run handler for: " + label(request), [&] { return dispatch(request); });
}

}  // namespace Proxy
