// State/StateCopy: the state copy kept in the game account's action-bar storage. The
// character, ascension and day maps of the held state travel as one JSON object:
//
//   {"character":{"name":N,"state":P},"ascension":{"ascension":A,"state":P},
//    "day":{"ascension-day":"A-D","state":P},"timestamp":{"turnsplayed":T}}
//
// where every value is a JSON string and P is a map in printed form. `makeStateJSON`
// builds it at logout; `loadStateJSON` takes a stored copy back at login when its
// turns-played stamp is not older than the local one, as far as it belongs to the
// current character, run and day. Both work in memory only.
//
// Thread contract: the request worker calls them. `loadStateJSON` replaces the maps it
// takes over in one atomic update of the state cell; nothing else is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Qel/Json.h"
#include "Qel/UtilTypes.h"

namespace State {

// The copy of the held state; prints "new server settings timestamp: (<n>,<stamp>)".
Qel::JsonValue makeStateJSON(const Qel::RefType& ref, int64_t turnsPlayed);

// Takes the copy over as far as it matches and is recent; gives the categories loaded:
// ["Nothing"], ["account","skills"], [..,"ascension flags"] or [..,"day flags"].
// A copy of another shape raises InternalError before anything is printed; every
// failure leaves the held state as it was.
std::vector<std::string> loadStateJSON(const Qel::RefType& ref, const Qel::JsonValue& copy,
                                       const std::optional<std::string>& localChangeStamp);

}  // namespace State
