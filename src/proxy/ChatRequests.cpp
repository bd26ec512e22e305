/*
 * Answers a chat-like request by fetching its page without page processing and then reworking the
 * text by request path. The caller's context is copied and given its own page operations. Both the
 * fetch and the chat hook use that copy, so the caller's context keeps its operations.
 */
#include "proxy/ChatRequests.h"

#include <utility>
#include <variant>

#include "Lua/Hooks.h"
#include "Qel/Http.h"
#include "Qel/SessionStatus.h"
#include "Qel/Util.h"
#include "QuillmarServer/Responses.h"
#include "proxy/HookInputs.h"
#include "proxy/RequestContext.h"

namespace Proxy {

using Qel::FormParams;
using Qel::RefType;
using Qel::Uri;

Qel::ProcessingRefStuff chatRequestOperations() {
  auto rawFetch = [](const RefType& ref, const Uri& url, const std::optional<FormParams>& params) {
    return Qel::httpreq(ref, url, params, /*refresh=*/false);
  };
  return Qel::ProcessingRefStuff{fetchPageUnprocessed, rawFetch, Qel::httpreq, Qel::cachedApiStatusGetter};
}

std::string fixFontCloseTag(std::string_view text) {
  constexpr std::string_view broken = "</fon>";
  std::string out;
  // Each repair adds one byte, so up to 16 repairs fit without growing the string again.
  out.reserve(text.size() + 16);
  size_t at = 0;
  // For "a</fon>b" the match is at 1: "a" and the repaired tag are written, `at` becomes 7, and
  // the append after the loop adds "b".
  for (size_t found; (found = text.find(broken, at)) != std::string_view::npos; at = found + broken.size()) {
    out.append(text, at, found - at);
    out += "</font>";
  }
  out.append(text, at);
  return out;
}

Qel::HttpResponse handleChatRequest(const Uri& requestUri, const std::optional<FormParams>& params,
                                    const RefType& ref) {
  RefType chat = ref;
  chat.processingstuff = chatRequestOperations();
  Qel::ProcessedPage page = Qel::refProcessing(chat).processPageFn(chat, requestUri, params)();

  // The browser's path decides, not `page.uri`, so a redirected fetch is still treated as what was
  // asked for; "/favicon.ico" matches neither branch and stays unchanged.
  const std::string& path = requestUri.path();
  if (path == "/newchatmessages.php") {
    Lua::LuaOutcome<std::string> outcome =
        Lua::run_chat_hook(chat, requestUri, page.uri, page.text, hookParams(requestUri, page.uri, params));
    if (auto* failure = std::get_if<Lua::LuaFailure>(&outcome))
      Qel::consoleLine(hookErrorText("chat error: ", *failure));
    else
      page.text = std::move(std::get<std::string>(outcome));
  } else if (path == "/submitnewchat.php") {
    page.text = fixFontCloseTag(page.text);
  }
  return QuillmarServer::make_response(std::move(page.text), requestUri, {});
}

}  // namespace Proxy
