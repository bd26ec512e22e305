// Qel/Uri: URI references (RFC 3986), parsed and resolved with liburiparser.
//
// A `Uri` keeps its parts as the texts they were written with, in the style of the
// classic network-uri record: scheme with its ":", user info with its "@", host, port
// with its ":", path, query with its "?", fragment with its "#". An absent part is
// the empty text; `hasAuthority` tells "//" with an empty host from no authority.
// Parsing is the strict RFC 3986 grammar: a blank, a raw byte >= 0x80, a broken "%"
// escape, or a raw "[" or "]" (outside an IP literal), "{", "}", "|", "^", '"' or
// backslash does not parse.
//
// `mkuri` (Util.h) builds a Uri from a text known to be valid; when the text does not
// parse, the Uri carries that failure and raises it (an InternalError) where it is used,
// i.e. in any accessor. Copying or storing a failed Uri does not fail.
//
// Thread contract: immutable value; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Qel {

class Uri {
 public:
  Uri() = default;  // the empty relative reference ""

  // Strict parses; absent when the text is not a URI reference / not an absolute URI
  // (an absolute URI has a scheme and no fragment).
  static std::optional<Uri> parseReference(std::string_view text);
  static std::optional<Uri> parseAbsolute(std::string_view text);
  // A Uri that fails with InternalError(message) wherever it is used.
  static Uri failed(std::string message);

  bool valid() const { return !failure_; }
  void check() const;  // raises the carried failure, if any

  const std::string& scheme() const;  // "http:" or ""
  bool hasAuthority() const;
  const std::string& userInfo() const;  // "user:pass@" or ""
  const std::string& host() const;      // reg-name or IP literal as written
  const std::string& port() const;      // ":8080" or ""
  const std::string& path() const;
  const std::string& query() const;     // "?a=b" or ""
  const std::string& fragment() const;  // "#x" or ""

  bool isAbsolute() const { return !scheme().empty(); }
  // host, then ":" and the port when one is named (the value of a Host header).
  std::string authorityText() const;
  // The port as a number, or `fallback` when none is named.
  int portOr(int fallback) const;

  // The plain text of the URI, password included. A path that begins with "//" in a
  // reference without an authority (only withPath makes one) is written after "/.", so
  // the text never reads back with an authority: Uri().withPath("//h/p") is "/.//h/p",
  // which resolves to the path "//h/p" on the base's host.
  std::string toString() const;
  // The printed form: the plain text with a user-info password shown as "...".
  std::string printed() const;

  // RFC 3986 section 5.2 resolution of this reference against an absolute base (a
  // relative base raises InternalError).
  Uri resolvedAgainst(const Uri& base) const;

  Uri withPath(std::string path) const;
  Uri withQuery(std::string query) const;  // include the "?"
  Uri withoutQueryAndFragment() const;

  friend bool operator==(const Uri& a, const Uri& b);

 private:
  std::string scheme_, userInfo_, host_, port_, path_, query_, fragment_;
  bool hasAuthority_ = false;
  std::shared_ptr<const std::string> failure_;  // set: every accessor raises it
};

}  // namespace Qel
