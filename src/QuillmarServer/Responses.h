// QuillmarServer/Responses: the three builders of every answer the local server sends
// the browser, except the server's own 503, 500 and test answers (ProxyServer.h,
// Connections.h). Each fixes the status, the empty reason phrase and the headers the
// proxy adds; header names go out exactly as the caller wrote them. No builder adds a
// Content-Length: the server closes the connection after each answer, which ends the
// body.
//
// Thread contract: pure functions; any thread. The request URI is accepted and not used.
#pragma once

#include <string>

#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace QuillmarServer {

// 200: the given pairs, then "Content-Type" "text/html; charset=UTF-8", then
// "Cache-Control" "no-cache".
Qel::HttpResponse make_html_response(std::string body, const Qel::Uri& requestUri,
                                     const Qel::HeaderPairs& headers);
// 302 with the same headers as make_html_response; a "Location" comes from the caller.
Qel::HttpResponse make_redirect_response(std::string body, const Qel::Uri& requestUri,
                                         const Qel::HeaderPairs& headers);
// 200 with exactly the given pairs.
Qel::HttpResponse make_response(std::string body, const Qel::Uri& requestUri, const Qel::HeaderPairs& headers);

}  // namespace QuillmarServer
