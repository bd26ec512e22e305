// proxy/ChatRequests: the short road of the three chat-like requests ("/favicon.ico",
// "/newchatmessages.php", "/submitnewchat.php"), which the server runs beside the
// request worker, each in a thread of its own, so that they never wait behind page
// requests. No state is loaded; the page is fetched without page processing and without
// a page-load record, and the session's cached status is left alone; the request's
// text-log lines go to the server's discard queue. New chat messages pass through
// `chat.lua` (a fresh interpreter for every call); the reply to a posted message has its
// broken "</fon>" tags repaired; the site icon passes byte for byte. The answer is 200
// with no headers at all.
//
// Threads: the chat request's own thread; its game-server request goes on the session's
// upstream worker, so it waits only for the requests queued there before it.
//
// Thread contract: any thread, several at once; no lock of its own. Printed: "chat
// error: ", the script's message, a newline and its traceback when `chat.lua` reports a
// script error (the fetched page is then sent as it came). A failed fetch, or a failure
// of the hook runner that is not a script error, fails the request (the server's 500).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Qel/UtilTypes.h"

namespace Proxy {

Qel::HttpResponse handleChatRequest(const Qel::Uri& requestUri, const std::optional<Qel::FormParams>& params,
                                    const Qel::RefType& ref);

// The operations of a chat-like request's context (RequestContext.h, second column).
Qel::ProcessingRefStuff chatRequestOperations();

// One pass from left to right: each "</fon>" becomes "</font>"; the written text is not
// scanned again, and every other byte stays as it is.
std::string fixFontCloseTag(std::string_view text);

}  // namespace Proxy
