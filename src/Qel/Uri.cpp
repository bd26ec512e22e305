#include "Qel/Uri.h"

#include <uriparser/Uri.h>

#include <charconv>
#include <memory>

#include "Qel/UtilTypes.h"

namespace Qel {

namespace {

// liburiparser decides whether a text is a URI reference at all (strict RFC 3986
// grammar). Once it is, the RFC's own splitting rule (Appendix B) cuts it into exactly
// the parts liburiparser sees, byte for byte as written, with their delimiters kept.
struct Parts {
  std::string scheme, userInfo, host, port, path, query, fragment;
  bool hasAuthority = false;
};

bool isValidReference(std::string_view text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  const char* first = text.empty() ? "" : text.data();
  int rc = uriParseSingleUriExA(&uri, first, first + text.size(), &errorPos);
  if (rc == URI_SUCCESS) uriFreeUriMembersA(&uri);
  return rc == URI_SUCCESS;
}

Parts split(std::string_view s) {
  Parts p;
  size_t i = 0;
  // scheme: a run of anything but ":/?#" ended by ":" (the grammar already made sure
  // it is a real scheme).
  size_t stop = s.find_first_of(":/?#");
  if (stop != std::string_view::npos && stop > 0 && s[stop] == ':') {
    p.scheme = std::string(s.substr(0, stop + 1));
    i = stop + 1;
  }
  if (s.substr(i, 2) == "//") {
    p.hasAuthority = true;
    size_t end = s.find_first_of("/?#", i + 2);
    if (end == std::string_view::npos) end = s.size();
    std::string_view auth = s.substr(i + 2, end - i - 2);
    size_t at = auth.find('@');  // user info holds no "@"
    if (at != std::string_view::npos) {
      p.userInfo = std::string(auth.substr(0, at + 1));
      auth.remove_prefix(at + 1);
    }
    // The host holds no ":" except inside an IP literal's brackets.
    size_t colon = auth.rfind(':');
    size_t bracket = auth.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      p.port = std::string(auth.substr(colon));
      auth = auth.substr(0, colon);
    }
    p.host = std::string(auth);
    i = end;
  }
  size_t pathEnd = s.find_first_of("?#", i);
  if (pathEnd == std::string_view::npos) pathEnd = s.size();
  p.path = std::string(s.substr(i, pathEnd - i));
  i = pathEnd;
  if (i < s.size() && s[i] == '?') {
    size_t qEnd = s.find('#', i);
    if (qEnd == std::string_view::npos) qEnd = s.size();
    p.query = std::string(s.substr(i, qEnd - i));
    i = qEnd;
  }
  if (i < s.size()) p.fragment = std::string(s.substr(i));
  return p;
}

// A parsed liburiparser record that frees itself.
struct ParsedUri {
  UriUriA uri{};
  bool ok = false;
  explicit ParsedUri(const std::string& text) {
    const char* errorPos = nullptr;
    ok = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  }
  ~ParsedUri() {
    if (ok) uriFreeUriMembersA(&uri);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
};

// A path that begins with "//" in a reference without an authority would read back as
// an authority ("//host/..."). Its text gets "/." in front, as the WHATWG URL writer
// does: resolving removes the dot segment, so the path is kept and never becomes a host.
const char* pathGuard(bool hasAuthority, const std::string& path) {
  return !hasAuthority && path.starts_with("//") ? "/." : "";
}

// The printed user info: a password becomes "...", "user@" and "user:@" stay.
std::string maskedUserInfo(const std::string& userInfo) {
  size_t colon = userInfo.find(':');
  if (colon == std::string::npos) return userInfo;
  std::string pass = userInfo.substr(colon);
  if (pass == ":@") return userInfo;
  return userInfo.substr(0, colon) + ":...@";
}

}  // namespace

std::optional<Uri> Uri::parseReference(std::string_view text) {
  if (!isValidReference(text)) return std::nullopt;
  Parts p = split(text);
  Uri u;
  u.scheme_ = std::move(p.scheme);
  u.userInfo_ = std::move(p.userInfo);
  u.host_ = std::move(p.host);
  u.port_ = std::move(p.port);
  u.path_ = std::move(p.path);
  u.query_ = std::move(p.query);
  u.fragment_ = std::move(p.fragment);
  u.hasAuthority_ = p.hasAuthority;
  return u;
}

std::optional<Uri> Uri::parseAbsolute(std::string_view text) {
  auto u = parseReference(text);
  if (!u || u->scheme_.empty() || !u->fragment_.empty()) return std::nullopt;
  return u;
}

Uri Uri::failed(std::string message) {
  Uri u;
  u.failure_ = std::make_shared<const std::string>(std::move(message));
  return u;
}

void Uri::check() const {
  if (failure_) throw InternalError(*failure_);
}

const std::string& Uri::scheme() const {
  check();
  return scheme_;
}
bool Uri::hasAuthority() const {
  check();
  return hasAuthority_;
}
const std::string& Uri::userInfo() const {
  check();
  return userInfo_;
}
const std::string& Uri::host() const {
  check();
  return host_;
}
const std::string& Uri::port() const {
  check();
  return port_;
}
const std::string& Uri::path() const {
  check();
  return path_;
}
const std::string& Uri::query() const {
  check();
  return query_;
}
const std::string& Uri::fragment() const {
  check();
  return fragment_;
}

std::string Uri::authorityText() const {
  check();
  return host_ + port_;
}

int Uri::portOr(int fallback) const {
  check();
  if (port_.size() <= 1) return fallback;  // none, or ":" with no digits (the default)
  int n = 0;
  auto [end, ec] = std::from_chars(port_.data() + 1, port_.data() + port_.size(), n);
  if (ec != std::errc() || end != port_.data() + port_.size() || n > 65535)
    throw InternalError("Invalid port in URI: " + toString());
  return n;
}

std::string Uri::toString() const {
  check();
  std::string out = scheme_;
  if (hasAuthority_) out += "//" + userInfo_ + host_ + port_;
  out += pathGuard(hasAuthority_, path_);
  out += path_;
  out += query_;
  out += fragment_;
  return out;
}

std::string Uri::printed() const {
  check();
  std::string out = scheme_;
  if (hasAuthority_) out += "//" + maskedUserInfo(userInfo_) + host_ + port_;
  out += pathGuard(hasAuthority_, path_);
  out += path_;
  out += query_;
  out += fragment_;
  return out;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
  check();
  base.check();
  // The texts keep every path a path (toString's guard), so a reference without an
  // authority resolves to the base's, whatever its path begins with.
  std::string relText = toString(), baseText = base.toString();
  ParsedUri rel(relText), abs(baseText);
  if (!rel.ok || !abs.ok) throw InternalError("Cannot resolve URI: " + relText);
  UriUriA dest{};
  int rc = uriAddBaseUriExA(&dest, &rel.uri, &abs.uri, URI_RESOLVE_STRICTLY);
  if (rc != URI_SUCCESS) {
    uriFreeUriMembersA(&dest);
    throw InternalError("Cannot resolve URI " + relText + " against " + baseText);
  }
  int chars = 0;
  std::string out;
  if (uriToStringCharsRequiredA(&dest, &chars) == URI_SUCCESS) {
    out.resize(static_cast<size_t>(chars) + 1);
    if (uriToStringA(out.data(), &dest, chars + 1, nullptr) != URI_SUCCESS) chars = -1;
  } else {
    chars = -1;
  }
  uriFreeUriMembersA(&dest);
  if (chars < 0) throw InternalError("Cannot resolve URI " + relText + " against " + baseText);
  out.resize(static_cast<size_t>(chars));
  auto result = parseReference(out);
  if (!result) throw InternalError("Cannot resolve URI " + relText + " against " + baseText);
  // The result's authority is the reference's when it has a scheme or an authority,
  // else the base's; it keeps the text as written (liburiparser writes an IPv6 literal
  // as eight four-digit groups).
  const Uri& from = (!scheme_.empty() || hasAuthority_) ? *this : base;
  if (from.hasAuthority_ && result->hasAuthority_) {
    result->userInfo_ = from.userInfo_;
    result->host_ = from.host_;
    result->port_ = from.port_;
  }
  return *result;
}

Uri Uri::withPath(std::string path) const {
  check();
  Uri u = *this;
  u.path_ = std::move(path);
  return u;
}

Uri Uri::withQuery(std::string query) const {
  check();
  Uri u = *this;
  u.query_ = std::move(query);
  return u;
}

Uri Uri::withoutQueryAndFragment() const {
  check();
  Uri u = *this;
  u.query_.clear();
  u.fragment_.clear();
  return u;
}

bool operator==(const Uri& a, const Uri& b) {
  a.check();
  b.check();
  return a.scheme_ == b.scheme_ && a.hasAuthority_ == b.hasAuthority_ && a.userInfo_ == b.userInfo_ &&
         a.host_ == b.host_ && a.port_ == b.port_ && a.path_ == b.path_ && a.query_ == b.query_ &&
         a.fragment_ == b.fragment_;
}

}  // namespace Qel
