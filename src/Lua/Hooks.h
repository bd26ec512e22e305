// Lua/Hooks: the scripting host's contract with the request pipeline. Each of the five
// hooks runs one hook script over one input table and hands back the new page text (the
// intercept hook: a page text and its URL), or a failure pair (message, traceback) that
// the pipeline shows in its error page.
//
//   hook                 level        script file                 must return
//   run_process_hook     "process"    "scripts/process-page.lua"  one string
//   run_printer_hook     "printer"    "scripts/printer.lua"       one string
//   run_chat_hook        "whenever"   "scripts/chat.lua"          one string (always fresh)
//   run_automate_hook    "automate"   "scripts/automate.lua"      one string
//   run_intercept_hook   "intercept"  "scripts/intercept.lua"     two strings: page, URL
//
// The input table holds "path", "query" (of the page URI), "raw_input_params" (the
// request parameters in printed form), "requestpath", "requestquery" (of the requested
// URI), and "text" (the page bytes); the intercept hook's holds "requestpath",
// "requestquery", "raw_input_params", "request_type" and an empty "text". A query is
// given with its "?", or "" when there is none. Any other returned values give the
// failure "Lua <hook> call error, return values = " + the printed list, with an empty
// traceback; so does an intercept URL that is not a URI reference.
//
// Errors that are not script errors (an unreadable script file, an interpreter the
// library panicked in) are raised to the caller.
//
// Thread contract: any thread (the request worker, page-processing threads, chat
// threads). The hooks keep no state; the instance cache serialises runs on one
// interpreter (Lua/Instances).
#pragma once

#include <string>
#include <utility>

#include "Lua/Instances.h"
#include "Lua/Script.h"
#include "Qel/UtilTypes.h"

namespace Lua {

// The intercept hook's page and the URL it stands for.
struct InterceptPage {
  std::string text;
  Qel::Uri uri;
};

// Runs the script's hook function over the pairs and the page text on the instance of
// (file, level). `movablePage` as for `run_lua_code`.
LuaOutcome<LuaResults> run_lua_script(const std::string& level, const std::string& file, const Qel::RefType& ref,
                                      const Qel::FormParams& pairs, const std::string& pageText,
                                      std::string* movablePage = nullptr);

LuaOutcome<std::string> run_process_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                         const Qel::Uri& pageUri, const std::string& pageText,
                                         const Qel::FormParams& params);
// The printer and automate hooks take the caller's page text, which it needs afterwards
// only when the hook fails: a script that gives the page back unchanged gets it moved
// into the result instead of copied out of the interpreter. On a failure, or when the
// script returns another text, `pageText` is left as it was.
LuaOutcome<std::string> run_printer_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                         const Qel::Uri& pageUri, std::string& pageText,
                                         const Qel::FormParams& params);
LuaOutcome<std::string> run_chat_hook(const Qel::RefType& ref, const Qel::Uri& requestUri, const Qel::Uri& pageUri,
                                      const std::string& pageText, const Qel::FormParams& params);
LuaOutcome<std::string> run_automate_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                          const Qel::Uri& pageUri, std::string& pageText,
                                          const Qel::FormParams& params);
// `method` is "GET" or "POST".
LuaOutcome<InterceptPage> run_intercept_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                             const Qel::FormParams& params, const std::string& method);

}  // namespace Lua
