/*
 * Builds the running program's version text once and keeps it for the life of the process, while
 * the latest one is fetched and filtered afresh on every call. The fetched body passes one filter
 * whatever the server answered, so an error page normally ends as "?" instead of reaching the
 * scripts.
 */
#include "HardcodedGameStuff/Versions.h"

#include "HardcodedGameStuff/Addresses.h"
#include "Qel/Redirects.h"
#include "Qel/Util.h"

namespace HardcodedGameStuff {

namespace {

// Taking an unsigned char lets byte 160 match; as a signed char it would be -96.
bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 160; }

bool isVersionByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

}  // namespace

const std::string& current_version_text() {
  static const std::string* text = new std::string("v" + Qel::versionNumber());  // never freed
  return *text;
}

std::string get_current_quillmar_version() { return current_version_text(); }

std::string fetch_latest_version() {
  return Qel::fetchUrlBody(Qel::versionString(), Qel::mkuri(latest_version_url()));
}

// White space goes from the middle too: " v1. 2\n" gives "v1.2", while "v" alone gives "?".
std::string valid_version_text(std::string_view text) {
  std::string rest;
  rest.reserve(text.size());
  for (char c : text) {
    if (!isWhiteSpace(static_cast<unsigned char>(c))) rest += c;
  }
  // "^v[0-9A-Za-z.-]+$", at most 100 bytes.
  bool valid = rest.size() >= 2 && rest.size() <= 100 && rest[0] == 'v';
  for (size_t i = 1; valid && i < rest.size(); ++i) valid = isVersionByte(static_cast<unsigned char>(rest[i]));
  return valid ? rest : "?";
}

std::string get_latest_quillmar_version() { return valid_version_text(fetch_latest_version()); }

}  // namespace HardcodedGameStuff
