/*
 * Turns the held character, ascension and day maps into a JSON copy and takes such a copy back
 * into the held state. makeStateJSON tags the maps with the name, ascension and day they belong to
 * and adds a turn count. loadStateJSON first compares turn counts, then matches those tags from
 * the widest to the narrowest, and finally installs the matching maps in one update of the state
 * cell. That update changes memory only; no database job is queued here.
 */
#include "State/StateCopy.h"

#include <iostream>
#include <utility>

#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "State/State.h"

namespace State {

namespace {

struct SessionValues {
  std::string name;
  std::string ascension;  // as stored: text, read as a number where it is used
  std::string day;
};

// Takes the identity from the session variables rather than the state's key. A variable that is
// absent raises with its name, so callers never work with a partial identity.
SessionValues sessionValues(const Qel::RefType& ref) {
  auto entry = [&](const char* name) {
    std::optional<std::string> v = getState(ref, "session", name);
    if (!v) throw Qel::InternalError(std::string("Missing session state: ") + name);
    return std::move(*v);
  };
  SessionValues s;
  s.name = entry("character");
  s.ascension = entry("ascension number");
  s.day = entry("day");
  return s;
}

// The map goes in as one printed string, not as a nested object, which keeps the copy within the
// shape checkShape accepts. readStateMember reverses this.
Qel::JsonValue part(const char* key, std::string value, const Qel::StateMap& map) {
  return Qel::JsonValue::object(
      {{key, Qel::JsonValue::string(std::move(value))}, {"state", Qel::JsonValue::string(Qel::show(map))}});
}

// The copy's shape: an object of objects of strings.
void checkShape(const Qel::JsonValue& copy) {
  // An empty object passes, since there is no member to refuse; loadStateJSON then finds no
  // timestamp and loads nothing.
  const Qel::InternalError bad("Invalid state copy: expected an object of objects of strings");
  if (!copy.isObject()) throw bad;
  for (const auto& [name, inner] : copy.members()) {
    if (!inner.isObject()) throw bad;
    for (const auto& [key, value] : inner.members()) {
      if (!value.isString()) throw bad;
    }
  }
}

const std::string& member(const Qel::JsonValue& copy, const char* outer, const char* inner) {
  const Qel::JsonValue* o = copy.find(outer);
  // A missing outer object and a missing inner member end in the same error, which names both,
  // such as "day.state".
  const Qel::JsonValue* v = o ? o->find(inner) : nullptr;
  if (!v) throw Qel::InternalError(std::string("Missing state copy member: ") + outer + "." + inner);
  return v->asString();
}

Qel::StateMap readStateMember(const Qel::JsonValue& copy, const char* outer) {
  std::optional<Qel::StateMap> map = Qel::readMaybeAs<Qel::StateMap>(member(copy, outer, "state"));
  if (!map) throw Qel::InternalError(std::string("Unreadable state copy: ") + outer + ".state");
  return std::move(*map);
}

}  // namespace

Qel::JsonValue makeStateJSON(const Qel::RefType& ref, int64_t turnsPlayed) {
  SessionValues s = sessionValues(ref);
  int64_t ascension = *Qel::read_e(s.ascension);
  int64_t day = *Qel::read_e(s.day);
  Qel::SessionState held = heldState(ref);

  std::string turns = std::to_string(turnsPlayed);
  Qel::JsonValue timestamp = Qel::JsonValue::object({{"turnsplayed", Qel::JsonValue::string(turns)}});
  Qel::consoleLine("new server settings timestamp: (" + turns + "," + Qel::writeJson(timestamp) + ")");

  // The tags are printed from the parsed numbers, the same way loadStateJSON builds its side of
  // the comparison: ascension 12 and day 3 give "12-3".
  return Qel::JsonValue::object({
      {"character", part("name", s.name, held.maps.character)},
      {"ascension", part("ascension", std::to_string(ascension), held.maps.ascension)},
      {"day", part("ascension-day", std::to_string(ascension) + "-" + std::to_string(day), held.maps.day)},
      {"timestamp", std::move(timestamp)},
  });
}

std::vector<std::string> loadStateJSON(const Qel::RefType& ref, const Qel::JsonValue& copy,
                                       const std::optional<std::string>& localChangeStamp) {
  SessionValues s = sessionValues(ref);
  (void)heldState(ref);  // fails here when no state is held
  checkShape(copy);

  const Qel::JsonValue* timestamp = copy.find("timestamp");
  if (!timestamp) {
    Qel::consoleLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const Qel::JsonValue* turnsText = timestamp->find("turnsplayed");
  if (!turnsText) throw Qel::InternalError("Missing state copy member: timestamp.turnsplayed");
  int64_t copyStamp = *Qel::read_e(turnsText->asString());
  std::optional<int64_t> localStamp;
  // Stays empty both when there is no local stamp and when its text is not a number; the age check
  // is then skipped and the copy counts as recent.
  if (localChangeStamp) localStamp = Qel::readMaybeAs<int64_t>(*localChangeStamp);

  std::string stamps = Qel::show(std::make_pair(copyStamp, localChangeStamp));
  // Equal stamps still load: with a local stamp of 500, a copy stamped 500 is taken and one
  // stamped 499 is refused.
  if (localStamp && copyStamp < *localStamp) {
    Qel::consoleLine("server settings are old " + stamps);
    return {"Nothing"};
  }
  Qel::consoleLine("server settings are recent " + stamps);
  Qel::consoleLine("loading character state");

  // The maps are parsed into these locals before the held state is touched, so an unreadable part
  // raises with memory unchanged.
  std::optional<Qel::StateMap> character, ascension, day;
  std::vector<std::string> loaded{"Nothing"};
  // Each narrower part is looked at only when the wider one matched. A copy of ascension 12, day 3
  // loaded on day 4 of that ascension yields "account", "skills" and "ascension flags", and the
  // held day map stays.
  if (member(copy, "character", "name") == s.name) {
    character = readStateMember(copy, "character");
    loaded = {"account", "skills"};
    Qel::consoleLine("loading ascension state");
    std::optional<int64_t> copyAscension = Qel::readMaybeAs<int64_t>(member(copy, "ascension", "ascension"));
    int64_t sessionAscension = *Qel::read_e(s.ascension);
    // An ascension that does not read as a number counts as no match, while a missing member
    // raises.
    if (copyAscension && *copyAscension == sessionAscension) {
      ascension = readStateMember(copy, "ascension");
      loaded.push_back("ascension flags");
      Qel::consoleLine("loading day state");
      int64_t sessionDay = *Qel::read_e(s.day);
      // Compared as text: "12-03" is not day 3 of run 12.
      if (member(copy, "day", "ascension-day") ==
          std::to_string(sessionAscension) + "-" + std::to_string(sessionDay)) {
        day = readStateMember(copy, "day");
        loaded.push_back("day flags");
      }
    }
  }

  if (character) {
    // Only the parts taken over are replaced; a variable set meanwhile elsewhere stays.
    Qel::getStateRefChecked(ref).get()->modify([&](std::optional<Qel::SessionState>& state) {
      // Tested again under the cell's lock, because the state seen by the earlier check may have
      // been dropped since.
      if (!state) throw Qel::InternalError("No session state loaded");
      state->maps.character = std::move(*character);
      if (ascension) state->maps.ascension = std::move(*ascension);
      if (day) state->maps.day = std::move(*day);
    });
  }
  return loaded;
}

}  // namespace State
