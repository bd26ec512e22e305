// Qel/Command: state loading. On every page request `makeRef` calls
// `loadStateFromDatabase`, which makes sure the session record holds the state maps of
// the current key (character name, ascension number, day of the run, session
// identifier). Only when the key differs from the held one, or none is held, are the
// maps read from the character's state database, in one job on its worker; the caller
// waits on a one-shot reply cell that the job always fills, with the maps or with its
// failure. A load that succeeds empties the session's Lua instance cache and stores
// the key and the maps; a failed load changes nothing.
//
// Thread contract: called by the single request worker, so loads of one session never
// overlap. The held-key test takes no lock; the session's cells are replaced whole.
#pragma once

#include "Qel/UtilTypes.h"

namespace Qel {

// The current key from the cached API status and the cookie. A status that cannot be
// read raises here; a field that cannot be read (or a missing session identifier)
// raises where it is first used.
StateKey getSessionKey(const RefType& ref);

// Field by field in order, stopping at the first that differs; comparing a field that
// carries a failure raises it.
bool sameStateKey(const StateKey& a, const StateKey& b);

// Makes sure the session holds the state of the current key and gives its maps.
StateMaps loadStateFromDatabase(const RefType& ref);

}  // namespace Qel
