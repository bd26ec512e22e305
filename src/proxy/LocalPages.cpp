/*
 * Picks a page function by request path and hands it back wrapped in the form-hash check, so
 * nothing runs until the caller invokes the action. Two of the pages answer directly with fixed or
 * generated HTML. The settings page and the automation script end in `handlereq` instead, like a
 * fetched page, except when scripts are switched off.
 */
#include "proxy/LocalPages.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "HardcodedGameStuff/MessageBox.h"
#include "LogParser/LogList.h"
#include "Lua/Hooks.h"
#include "Qel/Api.h"
#include "Qel/Util.h"
#include "QuillmarServer/Responses.h"
#include "State/State.h"
#include "proxy/HookInputs.h"
#include "proxy/ResponseFinishing.h"

namespace Proxy {

using Qel::HttpResponse;
using QuillmarServer::make_html_response;

namespace {

HttpResponse clearLuaScriptCache(const PageRequest& request) {
  Qel::refSessionData(request.first).luaInstances->write({});
  return make_html_response("Cleared Lua script cache.", request.uri, {});
}

HttpResponse customLogs(const PageRequest& request) {
  std::optional<std::string> which = firstParam(request.requestParams, "which");
  std::string pwd = firstParam(request.requestParams, "pwd").value_or("");  // present: checkPwd passed
  return make_html_response(LogParser::custom_logs_page(which, pwd), request.uri, {});
}

HttpResponse customSettings(const PageRequest& request) {
  const Qel::FormParams& params = request.requestParams;
  if (std::optional<std::string> action = firstParam(params, "action")) {
    // Thrown before any variable is touched, so an unknown action changes nothing; a request
    // without "action" skips the whole block and just shows the page.
    if (*action != "set state") throw Qel::InternalError("Custom settings action not recognized: " + *action);
    std::optional<std::string> kind = firstParam(params, "stateset");
    std::optional<std::string> name = firstParam(params, "name");
    std::optional<std::string> value = firstParam(params, "value");
    // All three fields must be present, else nothing is set and the page is still shown. An empty
    // value means removal, so this page cannot store an empty string.
    if (kind && name && value) {
      if (value->empty())
        State::unsetState(request.first, *kind, *name);
      else
        State::setState(request.first, *kind, *name, *value);
    }
  }
  // No page was fetched, so the request URI also serves as the final URI.
  return handlereq(request.first, request.uri, request.uri, {}, request.params, "Empty page.");
}

HttpResponse automationScript(const PageRequest& request) {
  std::optional<std::string> allowed = State::getState(request.first, "character", "run automation scripts");
  // An unset variable counts as allowed; only the exact value "no" stops the script.
  if (allowed && *allowed == "no")
    return make_html_response(
        "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
        "quillmar "
        "settings to change it.",
        request.uri, {});

  // The method is derived from the body: present form parameters mean "POST", otherwise "GET".
  Lua::LuaOutcome<Lua::InterceptPage> outcome =
      Lua::run_intercept_hook(request.first, request.uri, request.requestParams, request.params ? "POST" : "GET");
  std::string page;
  Qel::Uri finalUri;
  if (auto* failure = std::get_if<Lua::LuaFailure>(&outcome)) {
    std::string text = hookErrorText("intercept.lua error: ", *failure);
    Qel::consoleLine(text);
    page = HardcodedGameStuff::add_error_message_to_page(text, "{ Quillmar automation script. }");
    // A failed script has no final URI of its own, so "/error" takes its place, and the error page
    // still goes through `handlereq` below.
    finalUri = Qel::mkuri("/error");
  } else {
    auto& script = std::get<Lua::InterceptPage>(outcome);
    page = std::move(script.text);
    finalUri = std::move(script.uri);
  }
  return handlereq(request.first, request.uri, finalUri, {}, request.params, std::move(page));
}

}  // namespace

HttpResponse checkPwd(const PageRequest& request, const SpecialAction& page) {
  // Read before "pwd" is looked at, so a failing status read throws here and `page` never runs.
  const std::string formHash = Qel::getApiInfo(request.first).apiPwd.get();
  std::optional<std::string> pwd = firstParam(request.requestParams, "pwd");
  if (pwd && *pwd == formHash) return page();
  return make_html_response("Invalid pwd field", request.uri, {});
}

SpecialAction localPage(const PageRequest& request) {
  HttpResponse (*page)(const PageRequest&) = nullptr;
  const std::string& path = request.uri.path();
  if (path == "/custom-clear-lua-script-cache")
    page = clearLuaScriptCache;
  else if (path == "/custom-logs")
    page = customLogs;
  else if (path == "/custom-settings")
    page = customSettings;
  else if (path == "/quillmar-automation-script")
    page = automationScript;
  else
    return {};
  // `page` is captured by value because the local pointer ends with this call, while `request` is
  // only referenced. The inner action is run by `checkPwd` after the hash has matched.
  return [&request, page] { return checkPwd(request, [&request, page] { return page(request); }); };
}

}  // namespace Proxy
