// ScriptProbe: a hook script that evaluates Lua expressions one after another, each
// under pcall, and returns one line per expression:
//   "ok:" and each result written by `dump`, joined with ","   ("ok:" alone: no results)
//   "error:" and the error message as it is
// `dump` writes strings with %q, other plain values with tostring, and tables as
// "{k=v,...}" with their keys sorted (numbers first, written "[n]"), recursively.
#pragma once

#include <string>
#include <vector>

namespace luatest {

inline const char* kDumpLua = R"(
local function dump(v)
  local t = type(v)
  if t == "string" then return string.format("%q", v) end
  if t ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) < type(b) end
    return a < b
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    local ks = type(k) == "string" and k or ("[" .. tostring(k) .. "]")
    parts[#parts + 1] = ks .. "=" .. dump(v[k])
  end
  return "{" .. table.concat(parts, ",") .. "}"
end
local function results(ok, ...)
  if not ok then return "error:" .. tostring((...)) end
  local out = {}
  for i = 1, select("#", ...) do out[i] = dump((select(i, ...))) end
  return "ok:" .. table.concat(out, ",")
end
)";

// The script; `prelude` runs at the start of each call, before the expressions.
inline std::string probeScript(const std::vector<std::string>& expressions, const std::string& prelude = "") {
  std::string s = std::string(kDumpLua) + "return function(t)\n  " + prelude + "\n  local out = {}\n";
  for (const auto& e : expressions) s += "  out[#out + 1] = results(pcall(function() return " + e + " end))\n";
  return s + "  return table.concat(out, '\\n')\nend\n";
}

// The lines the probe gives for `expected`, joined as the probe joins them.
inline std::string probeLines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

}  // namespace luatest
