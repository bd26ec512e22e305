// HardcodedGameStuff/Versions: the program's version texts for the scripts.
// `get_current_quillmar_version` is a constant; `get_latest_quillmar_version` fetches
// the text the product's web site names as the latest, at every call (nothing is
// cached), and gives it without white space when it is a valid version text, else "?".
//
// Thread contract: any thread, any number of calls at once; the fetch blocks the
// calling thread (at most the one-shot timeout without a byte, Qel/OneShot.h). No lock.
#pragma once

#include <string>
#include <string_view>

namespace HardcodedGameStuff {

// "v" followed by versionNumber().
const std::string& current_version_text();
std::string get_current_quillmar_version();

// The body of one GET of latest_version_url() with the User-Agent versionString(),
// whatever the reply's status. Raises the fetch's error.
std::string fetch_latest_version();
// The text without its white space (blank, \t, \n, \v, \f, \r and byte 160) when that
// is "v" and then ASCII letters, digits, "." or "-", at most 100 bytes; else "?".
std::string valid_version_text(std::string_view text);
// valid_version_text(fetch_latest_version()).
std::string get_latest_quillmar_version();

}  // namespace HardcodedGameStuff
