// HardcodedGameStuff/MessageBox: puts a message in a coloured box into an HTML page,
// the way the pipeline shows a failing hook or step to the player.
//
// On a page with the game's layout (a "<div style='overflow: auto'><center><table"
// with at least one byte before it and, later, "</body></html>" with at least one
// byte between the two) the box and a "<br>" go right before the last such
// occurrence of the fixed text; on any other page a plain box goes in front of it.
// The split is found in one linear pass (it gives what the pattern
// "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$" gives
// under leftmost-longest matching, every byte matched by "." line feeds and NULs
// included), so a large page costs a few scans and one copy.
//
// The message and the colour go in unchanged and unescaped: they are the program's
// own texts and the game's.
//
// Thread contract: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace HardcodedGameStuff {

// The page with the box in it.
std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page);
// add_message_to_page with the colour "red".
std::string add_error_message_to_page(std::string_view message, std::string_view page);

}  // namespace HardcodedGameStuff
