/*
 * Creates Lua interpreters, reaches their globals by name and moves whole chunks in and out.
 * Values and error messages travel on the interpreter's stack, so callers must track what each
 * helper leaves there. Loading a file ends in the same reader callback as loading from memory, and
 * a failed call by name ends in a C++ exception built from the top value.
 */
#include "Scripting/LuaApi.h"

#include <vector>

#include "Qel/Files.h"
#include "Qel/UtilTypes.h"

namespace Scripting {

namespace {

// Called by the library for an error outside any protected call, after it has reset
// the interpreter's stack to the error value alone. Throwing keeps the library from
// ending the process; the interpreter is unusable afterwards.
int throwOnPanic(lua_State* L) {
  std::string message;
  if (lua_type(L, -1) == LUA_TSTRING)
    message = toByteString(L, -1);
  else
    message = "(error object is a " + typeName(L, typeAt(L, -1)) + " value)";
  throw LuaPanic(message);
}

}  // namespace

LuaState newState() {
  LuaState L = luaL_newstate();
  if (L) lua_atpanic(L, throwOnPanic);
  return L;
}

void rawGetGlobal(LuaState L, const std::string& name) {
  pushByteString(L, name);
  lua_rawget(L, luaGlobalsIndex);
}

void rawSetGlobal(LuaState L, const std::string& name) {
  pushByteString(L, name);
  // The caller pushed the value first, but the raw set wants the key beneath it, so the key slides
  // under.
  lua_insert(L, -2);
  lua_rawset(L, luaGlobalsIndex);
}

void ensureStack(LuaState L, int extra) {
  if (!lua_checkstack(L, extra)) throw Qel::InternalError("Lua stack overflow");
}

void getDottedGlobal(LuaState L, const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '.') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has unspecified content, so it is emptied before the next part
      // collects in it.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  if (parts.empty()) throw Qel::InternalError("getDottedGlobal: empty name " + name);

  // Parent and child are briefly on the stack together: for "string.format" the table is pushed,
  // then the function above it, and removing the table leaves one value.
  ensureStack(L, 2);
  getField(L, luaGlobalsIndex, parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    // Indexing anything but a table could raise outside protected mode.
    if (!isTable(L, -1)) {
      popValues(L, 1);
      pushNil(L);
      return;
    }
    getField(L, -1, parts[i]);
    removeAt(L, -2);
  }
}

namespace {

struct ChunkSource {
  const std::string* text;
  bool given = false;
};

const char* chunkReader(lua_State*, void* data, size_t* size) {
  auto* source = static_cast<ChunkSource*>(data);
  // The library keeps asking for pieces until it gets none, so the second request must end the
  // chunk.
  if (source->given) {
    *size = 0;
    return nullptr;
  }
  source->given = true;
  *size = source->text->size();
  return source->text->data();
}

// Called once per piece, hence the append; a nonzero result would stop the dump.
int chunkWriter(lua_State*, const void* p, size_t size, void* data) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(p), size);
  return 0;
}

}  // namespace

int loadChunk(LuaState L, const std::string& text, const std::string& chunkName) {
  ChunkSource source{&text};
  return lua_load(L, chunkReader, &source, chunkName.c_str());
}

int loadFile(LuaState L, const std::string& path) { return loadChunk(L, Qel::read_file_text(path), path); }

std::string dumpWrapper(LuaState L) {
  std::string out;
  lua_dump(L, chunkWriter, &out);
  return out;
}

namespace detail {

void raiseCallError(LuaState L) {
  std::optional<std::string> message = peekValue<std::string>(L, -1);
  if (!message) throw UserError("Lua error value is not a string");
  popValues(L, 1);
  throw UserError(*message);
}

}  // namespace detail

}  // namespace Scripting
