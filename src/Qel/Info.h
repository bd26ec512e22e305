// Qel/Info: the player lookup and the character pane for the hook scripts. Both are
// plain requests through `rawGetApiPage` (Http.h): the session's worker, no page
// processing, no renewal of the cached status, and the final-path check.
//
// Thread contract: any thread; no locks of its own (getApiInfo reads the status cache).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Qel/UtilTypes.h"

namespace Qel {

// The numeric id of the named player, from the game's answer to the chat command
// "/whois <name>"; absent unless the answer holds exactly one profile link. Fails
// without a request when the form hash cannot be read.
std::optional<int64_t> lookupPlayerId(const std::string& name, const RefType& ref);

// The body of "/charpane.php".
std::string getRawCharpaneText(const RefType& ref);

}  // namespace Qel
