// State/ChatState: the chat script's variables, one small text file per character in
// the state folder ("chat-<character>.state"), holding an ordered map from text to
// text in printed form followed by one newline. Chat-like requests load no state maps,
// so the chat host functions keep their variables here.
//
// Thread contract: any thread. `readMapFromFile` and `writeMapToFile` take no lock; a
// write replaces the file in one rename, so a reader sees a complete old or new file.
// `updateMapFile` holds a lock per file for its read, change and write, so two
// threads changing different keys of one file lose neither change; it runs the
// caller's change under that lock (the change must take no lock of its own).
#pragma once

#include <functional>
#include <string>

#include "Qel/UtilTypes.h"

namespace State {

// The map stored in the file of that name in the state folder. A missing file prints
// "State file <name> does not already exist." and gives the empty map (nothing is
// created but the folder). Content that is not exactly one printed map, optionally
// followed by one newline, raises InternalError "Error parsing file: <name>"; other
// read failures and a name that is not a plain file name raise as they are.
Qel::StateMap readMapFromFile(const std::string& name);

// Replaces the file whole with the printed map and a newline.
void writeMapToFile(const std::string& name, const Qel::StateMap& map);

// Reads the map, lets `change` edit it and writes it back, all under the file's lock.
// When reading or `change` fails, nothing is written.
void updateMapFile(const std::string& name, const std::function<void(Qel::StateMap&)>& change);

// The chat state file of a character: "chat-" + name + ".state".
std::string chatStateFileName(const std::string& characterName);

}  // namespace State
