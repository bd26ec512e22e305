/*
 * Three public builders hand their status, body and headers to one helper, build, whose html flag
 * decides whether the two HTML headers follow the caller's pairs.
 */
#include "QuillmarServer/Responses.h"

#include <utility>

namespace QuillmarServer {

namespace {

Qel::HttpResponse build(const char* code, std::string body, const Qel::HeaderPairs& headers, bool html) {
  Qel::HttpResponse response{code, "", {}, std::move(body)};
  // Room for the HTML pair too: three caller headers reserve five places.
  response.headers.reserve(headers.size() + 2);
  for (const auto& [name, value] : headers) response.headers.push_back({name, value});
  // Appended without a search for equal names, so a caller's own Content-Type stays and goes
  // first.
  if (html) {
    response.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
    response.headers.push_back({"Cache-Control", "no-cache"});
  }
  return response;
}

}  // namespace

Qel::HttpResponse make_html_response(std::string body, const Qel::Uri&, const Qel::HeaderPairs& headers) {
  return build("200", std::move(body), headers, true);
}

Qel::HttpResponse make_redirect_response(std::string body, const Qel::Uri&, const Qel::HeaderPairs& headers) {
  return build("302", std::move(body), headers, true);
}

Qel::HttpResponse make_response(std::string body, const Qel::Uri&, const Qel::HeaderPairs& headers) {
  return build("200", std::move(body), headers, false);
}

}  // namespace QuillmarServer
