/*
 * Builds the HTML answer in two timed steps: the first keeps the hook's outcome, text or script
 * failure, and the second unpacks it to choose the body.
 */
#include "proxy/ResponseFinishing.h"

#include <utility>
#include <variant>

#include "HardcodedGameStuff/MessageBox.h"
#include "Logging/Logging.h"
#include "Lua/Hooks.h"
#include "Qel/Printed.h"
#include "QuillmarServer/Responses.h"
#include "proxy/HookInputs.h"

namespace Proxy {

Qel::HttpResponse handlereq(const Qel::RefType& ref, const Qel::Uri& requestUri, const Qel::Uri& finalUri,
                            const Qel::HeaderPairs& headers, const std::optional<Qel::FormParams>& params,
                            std::string page) {
  Lua::LuaOutcome<std::string> printed =
      Logging::log_time_interval(ref, "printing: " + Qel::show(requestUri), [&] {
        // The page is passed without a move because the failure branch below still needs its text.
        return Lua::run_printer_hook(ref, requestUri, finalUri, page, hookParams(requestUri, finalUri, params));
      });
  return Logging::log_time_interval(ref, "making response", [&] {
    std::string body;
    // A null pointer here means the outcome is not a failure, so its text can be moved out;
    // nothing reads printed afterwards.
    if (auto* failure = std::get_if<Lua::LuaFailure>(&printed))
      body = HardcodedGameStuff::add_error_message_to_page(hookErrorText("printer.lua error: ", *failure), page);
    else
      body = std::move(std::get<std::string>(printed));
    return QuillmarServer::make_html_response(std::move(body), requestUri, headers);
  });
}

}  // namespace Proxy
