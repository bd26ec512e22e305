// proxy/StateCopyTransport: the state copy kept in the game account's storage behind
// "/actionbar.php". The game server keeps one small JSON document per account; the
// proxy keeps its copy of the character's state (State/StateCopy.h) in that document
// under the member "quillmar state", and touches no other member.
//
// At logout the pipeline calls `storeSettingsOnServer`: it fetches the document, builds
// the state copy, and posts the document back with every other member in its fetched
// order and one "quillmar state" member last (every earlier one dropped). At login the
// login action calls `loadSettingsFromServer`: it fetches the document and, when it
// holds "quillmar state", merges the first such member into the held state and
// mirrors the held character, ascension and day maps into the state database.
//
// Both go through the context's own game-server operations (Qel/Http.h): the fetch is
// `rawGetPage` (no page processing; a redirect to the login or maintenance page fails
// as NotLoggedInException), the store is `postPageChecked` (through the context's page
// processing, so the store reply passes process-page.lua and is logged as a page
// load). Nothing is caught here: every failure (game server, status, a document that
// is not a JSON object, the state operations) goes to the caller unchanged, and a
// store that fails before its post leaves the document on the server as it was.
//
// Thread contract: the pipeline's single request worker calls these, inside the logout
// or login request. No lock is taken: a store reads and rewrites the whole document,
// and whatever changed it on the server between its fetch and its post is lost. The
// only waits are for the pages (in the caller's thread) and, at login, for the state
// database's mirror job. Nothing here prints: the console lines come from the
// operations called ("new server settings timestamp: ...", the loadStateJSON progress
// lines, the "got uri: " line of a path mismatch); the logout's "stored settings on
// server (N bytes.)" line is the caller's, made by `storedSettingsLine`.
#pragma once

#include <optional>
#include <string>

#include "Qel/Json.h"
#include "Qel/UtilTypes.h"

namespace Proxy {

// The document's member that holds the state copy.
inline constexpr const char* kStateCopyMember = "quillmar state";

// "/actionbar.php?action=fetch&for=quillmar+<version>+by+Dastil&format=json"
std::string actionBarFetchUrl();
// The store post's four fields in order: action=set, for="quillmar <version> by
// Dastil" (blanks; the form encoder turns them into "+"), format=json, bar=`document`.
Qel::FormParams actionBarStoreFields(std::string document);

// The new document as compact JSON text: the members of `fetched` (a JSON object's
// text) other than "quillmar state", in order, then "quillmar state" = `copy`.
// InternalError when `fetched` is not a JSON object.
std::string replaceStateCopy(const std::string& fetched, Qel::JsonValue copy);

// Fetches the document, reads the turns played from the API status, builds the state
// copy and posts the new document. Gives the JSON text that was posted.
std::string storeSettingsOnServer(const Qel::RefType& ref);

// "stored settings on server (" + the length of `posted` in bytes, in decimal, +
// " bytes.)"; the logout prints it after a store that succeeded.
std::string storedSettingsLine(const std::string& posted);

// Fetches the document; without a "quillmar state" member gives none and changes
// nothing. Otherwise reads the API status, merges the first such member into the held
// state (`loadStateJSON` with the held "turnsplayed last state change"), mirrors the
// held state into the state database, and gives the printed list of what was taken,
// e.g. ["account","skills"] or ["Nothing"].
std::optional<std::string> loadSettingsFromServer(const Qel::RefType& ref);

}  // namespace Proxy
