#include "proxy/StateCopyTransport.h"

#include <utility>
#include <vector>

#include "Qel/Api.h"
#include "Qel/Http.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "State/State.h"
#include "State/StateCopy.h"

namespace Proxy {

namespace {

// A document that does not decode fails with a text naming where it was decoded.
Qel::InternalError notAnObject(const char* where) {
  return Qel::InternalError(std::string("The action-bar storage from the game server is not a JSON object (") +
                            where + ")");
}

}  // namespace

std::string actionBarFetchUrl() {
  return "/actionbar.php?action=fetch&for=quillmar+" + Qel::versionNumber() + "+by+Dastil&format=json";
}

Qel::FormParams actionBarStoreFields(std::string document) {
  return {{"action", "set"},
          {"for", "quillmar " + Qel::versionNumber() + " by Dastil"},
          {"format", "json"},
          {"bar", std::move(document)}};
}

std::string replaceStateCopy(const std::string& fetched, Qel::JsonValue copy) {
  std::optional<Qel::JsonValue> document = Qel::parseJson(fetched);
  if (!document || !document->isObject()) throw notAnObject("storeSettingsOnServer");
  std::vector<std::pair<std::string, Qel::JsonValue>> members;
  members.reserve(document->members().size() + 1);
  for (const auto& member : document->members())
    if (member.first != kStateCopyMember) members.push_back(member);
  members.emplace_back(kStateCopyMember, std::move(copy));
  return Qel::writeJson(Qel::JsonValue::object(std::move(members)));
}

std::string storeSettingsOnServer(const Qel::RefType& ref) {
  std::string fetched = Qel::rawGetPage(actionBarFetchUrl(), ref);
  int64_t turnsPlayed = Qel::getApiInfo(ref).apiTurnsPlayed.get();
  Qel::JsonValue copy = State::makeStateJSON(ref, turnsPlayed);
  // Decoded only now, after the copy is made, and before anything is posted.
  std::string document = replaceStateCopy(fetched, std::move(copy));
  Qel::postPageChecked("/actionbar.php", actionBarStoreFields(document), ref);
  return document;
}

std::string storedSettingsLine(const std::string& posted) {
  return "stored settings on server (" + std::to_string(posted.size()) + " bytes.)";
}

std::optional<std::string> loadSettingsFromServer(const Qel::RefType& ref) {
  std::string fetched = Qel::rawGetPage(actionBarFetchUrl(), ref);
  // Only the first "quillmar state" member is built; the rest of the document is not.
  std::optional<std::optional<Qel::JsonValue>> member = Qel::parseJsonMember(fetched, kStateCopyMember);
  if (!member) throw notAnObject("loadSettingsFromServer");
  if (!*member) return std::nullopt;
  (void)Qel::getApiInfo(ref);  // a status that cannot be read fails the load here
  std::optional<std::string> localStamp = State::getState(ref, "character", State::kChangeStampName);
  std::vector<std::string> loaded = State::loadStateJSON(ref, **member, localStamp);
  State::mirrorStateIntoDatabase(ref);
  return Qel::show(loaded);
}

}  // namespace Proxy
