// Qel/Api: the game API reader. Fetches the character's status from "/api.php" and
// reads from the session's cached status text (UtilTypes.h, `getCachedApiStatus`) the
// values the rest of the system keys on: name, turns, run number, day, form hash;
// also the inventory counts and single item descriptions for the scripts.
//
// Nothing is kept here: every call reads the cached text again and parses it again.
// Fields that cannot be read carry their own failure (Fallible) and raise an
// InternalError only where they are used.
//
// Thread contract: any thread. `getStatus` runs while its caller holds the session's
// locked status cell and takes no lock itself; the readers take that cell only through
// `getCachedApiStatus`. Requests go through the context's `pageRequestFn` without
// renewing the cached status (Http.h, `rawGetApiPage`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Qel/Json.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// The status values of the logged-in character, worked out from the cached text.
struct ApiInfo {
  Fallible<std::string> apiCharName;  // "name"
  Fallible<int64_t> apiTurnsPlayed;   // "turnsplayed"
  Fallible<int64_t> apiAscension;     // "ascensions" plus 1: the number of the current run
  Fallible<int64_t> apiDaysThisRun;   // "daysthisrun"
  Fallible<std::string> apiPwd;       // "pwd", the form hash of the game session
};

// (item id, count), each worked out on its own.
using InventoryCount = std::pair<Fallible<int64_t>, Fallible<int64_t>>;

// "/api.php?what=status,inventory&for=quillmar+<version>+by+Dastil&format=json"
std::string statusApiUrl();
// "/api.php?what=item&for=quillmar+<version>+by+Dastil&format=json&id=<id>"
std::string itemApiUrl(int64_t itemId);

// Fetches the status reply text. Only the status getter (SessionStatus.h) calls it.
// A reply that is not one JSON object is printed between "API status,inventory
// returned:" markers and raises ApiPageException; request failures pass through.
std::string getStatus(const RefType& ref);

// Fails at once (InternalError) only when the cached text is not a JSON object; every
// field fails on its own when used ("Error parsing API text <name>", "Error parsing API
// number <name>").
ApiInfo getApiInfo(const RefType& ref);
// The same values worked out from a status text given, not the cached one (the status
// a page was loaded with, which names the log its row goes to).
ApiInfo apiInfoOf(std::string_view statusText);

// The member "status" as it is; a missing member fails when used.
Fallible<JsonValue> getCharStatusObj(const RefType& ref);

// One pair per member of "inventory", in reply order; a non-object "inventory" fails
// when the list is used, a bad member only when that id or count is used.
Fallible<std::vector<InventoryCount>> getInventoryCounts(const RefType& ref);

// Queues the item request at once; the waiter gives the reply as one JSON value of any
// kind, or prints it between "API item returned:" markers and raises ApiPageException.
Waiter<JsonValue> getItemInfoObjAsync(int64_t itemId, const RefType& ref);

}  // namespace Qel
