/*
 * Turns script calls into reads and writes of the state module, and printed pair lists into Lua
 * source. The pushers each wrap one plain function in a closure for the Lua side, and those that
 * need the context capture a copy of the bound reference, which is dereferenced at each call
 * rather than when pushed. Reading and writing both rename the "fight" set to prefixed day
 * variables, so the two must keep the same prefix to find each other's values. An empty text
 * stands for "unset" in both directions.
 */
#include "Lua/StateFunctions.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "Scripting/HostFunction.h"
#include "Scripting/LuaErrors.h"
#include "State/State.h"

namespace Lua {

using Scripting::UserError;

namespace {

// "fight" is missing here and in the writable list because both callers translate it before they
// ask. "character" is in this list only, so scripts can read that set but not change it.
bool isReadableSet(const std::string& set) {
  return set == "character" || set == "ascension" || set == "day" || set == "session";
}

bool isWritableSet(const std::string& set) { return set == "ascension" || set == "day" || set == "session"; }

}  // namespace

std::string get_state(const Qel::RefType& ref, const std::string& set, const std::string& name) {
  // Tested before the set name, so a bad set name given too early still reports the missing state.
  if (!Qel::canReadState(ref))
    throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
  std::optional<std::string> value;
  if (set == "fight")
    value = State::getState(ref, "day", "fight." + name);
  else if (isReadableSet(set))
    value = State::getState(ref, set, name);
  else
    throw UserError("cannot read stateset " + Qel::show(set));
  return value.value_or("");
}

void set_state(const Qel::RefType& ref, const std::string& set, const std::string& name,
               const std::string& value) {
  if (!Qel::canReadState(ref))
    throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
  std::string kind, key;
  if (set == "fight") {
    kind = "day";
    // For example, set "fight" with name "x" is stored as the day variable "fight.x", the same one
    // that set "day" with name "fight.x" reaches.
    key = "fight." + name;
  } else if (isWritableSet(set)) {
    kind = set;
    key = name;
  } else {
    throw UserError("cannot write to stateset " + Qel::show(set));
  }
  // Storing "" would look the same to get_state as no variable at all, so the variable is removed
  // instead.
  if (value.empty())
    State::unsetState(ref, kind, key);
  else
    State::setState(ref, kind, key, value);
}

std::string luaStringLiteral(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  // The bytes are taken as unsigned: byte 0xE9 must become 233, and a signed char would give a
  // negative value that the cast below turns into a huge number.
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Always three digits, so a digit after the escape cannot join it.
          char buf[5];
          // Five chars hold the backslash, three digits and the terminator, since a byte is at
          // most 255. Byte 1 followed by the character 2 becomes \0012, which Lua reads as \001
          // and then 2.
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

std::string parse_table_string(const std::string& text) {
  auto pairs = Qel::readMaybeAs<std::vector<std::pair<std::string, std::string>>>(text);
  if (!pairs) {
    Qel::consoleLine("parse_table_string error: " + Qel::show(text));
    return "";
  }
  std::string entries;
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) entries += ", ";
    const auto& [key, value] = (*pairs)[i];
    // Lua arrays start at 1, hence i + 1. One pair ("a", "b") gives: return { [1] = { key = "a",
    // value = "b" } }. An empty list still gives a valid chunk that returns an empty table.
    entries += "[" + std::to_string(i + 1) + "] = { key = " + luaStringLiteral(key) +
               ", value = " + luaStringLiteral(value) + " }";
  }
  return "return { " + entries + " }";
}

void reset_fight_state(const Qel::RefType& ref) { State::uglyhack_resetFightState(ref); }

void push_get_state(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(
      L, name, std::function([ref](std::string set, std::string var) { return get_state(*ref, set, var); }));
}

void push_set_state(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref](std::string set, std::string var, std::string value) {
                                set_state(*ref, set, var, value);
                              }));
}

// The context is not needed, but the parameter keeps the signature equal to that of the other
// pushers.
void push_parse_table_string(LuaState L, const BoundRef&, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([](std::string text) { return parse_table_string(text); }));
}

void push_reset_fight_state(LuaState L, const BoundRef& ref, const std::string& name) {
  Scripting::pushHostFunction(L, name, std::function([ref]() { reset_fight_state(*ref); }));
}

}  // namespace Lua
