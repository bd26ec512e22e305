/*
 * Turns a request and its page into a script's input table, runs the script and checks the shape
 * of what comes back. The four page hooks share one path, pageHook, and differ in level, script
 * file and whether the page text may be moved from; the intercept hook builds its own table and
 * expects two values. Script failures travel as values through the outcome type, so callers must
 * test the alternative before using the text.
 */
#include "Lua/Hooks.h"

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Lua {

namespace {

// A failure of the hook's own result check.
LuaFailure wrongValues(const char* hook, const LuaResults& values) {
  // The traceback is empty because the script itself finished without an error; only its results
  // were unsuitable.
  return LuaFailure{std::string("Lua ") + hook + " call error, return values = " + Qel::show(values), ""};
}

// The pairs of the process, printer, chat and automate hooks.
Qel::FormParams pageHookPairs(const Qel::Uri& requestUri, const Qel::Uri& pageUri, const Qel::FormParams& params) {
  // The plain names describe the page's URI and the "request" names the URI asked for, so a script
  // can notice when they differ. The parameters are flattened into one printed string because a
  // pair holds only text.
  return {{"path", pageUri.path()},
          {"query", pageUri.query()},
          {"raw_input_params", Qel::show(params)},
          {"requestpath", requestUri.path()},
          {"requestquery", requestUri.query()}};
}

// One page text out of the results, or the hook's failure.
LuaOutcome<std::string> onePageText(const char* hook, LuaOutcome<LuaResults> outcome) {
  // A script failure is passed on first, with its own message and traceback; the result check
  // below applies only to a finished run.
  if (auto* failure = std::get_if<LuaFailure>(&outcome)) return std::move(*failure);
  LuaResults& values = std::get<LuaResults>(outcome);
  // Exactly one non-empty entry is accepted. No values, two strings or a single empty entry all
  // end in wrongValues.
  if (values.size() == 1 && values[0]) return std::move(*values[0]);
  return wrongValues(hook, values);
}

LuaOutcome<std::string> pageHook(const char* hook, const char* level, const char* file, const Qel::RefType& ref,
                                 const Qel::Uri& requestUri, const Qel::Uri& pageUri, const std::string& pageText,
                                 const Qel::FormParams& params, std::string* movablePage = nullptr) {
  return onePageText(
      hook, run_lua_script(level, file, ref, pageHookPairs(requestUri, pageUri, params), pageText, movablePage));
}

}  // namespace

LuaOutcome<LuaResults> run_lua_script(const std::string& level, const std::string& file, const Qel::RefType& ref,
                                      const Qel::FormParams& pairs, const std::string& pageText,
                                      std::string* movablePage) {
  // The lambda may capture by reference because with_lua_instance runs it before returning. Level
  // and file together select the cached interpreter, so the same script under two levels has two
  // separate instances.
  return with_lua_instance(level, file, ref,
                           [&](LuaState L) { return run_lua_code(L, ref, file, pairs, pageText, movablePage); });
}

LuaOutcome<std::string> run_process_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                         const Qel::Uri& pageUri, const std::string& pageText,
                                         const Qel::FormParams& params) {
  // No movable page is passed, so the caller's text stays intact whatever the script returns.
  return pageHook("process", kLevelProcess, "scripts/process-page.lua", ref, requestUri, pageUri, pageText,
                  params);
}

LuaOutcome<std::string> run_printer_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                         const Qel::Uri& pageUri, std::string& pageText,
                                         const Qel::FormParams& params) {
  // The same string goes in twice, as the text to read and as the one that may be moved from, so
  // after a success its content must not be relied on.
  return pageHook("printer", kLevelPrinter, "scripts/printer.lua", ref, requestUri, pageUri, pageText, params,
                  &pageText);
}

LuaOutcome<std::string> run_chat_hook(const Qel::RefType& ref, const Qel::Uri& requestUri, const Qel::Uri& pageUri,
                                      const std::string& pageText, const Qel::FormParams& params) {
  // This level makes with_lua_instance build a new interpreter for the call and close it
  // afterwards. Lua globals therefore do not last from one chat call to the next.
  return pageHook("chat", kLevelWhenever, "scripts/chat.lua", ref, requestUri, pageUri, pageText, params);
}

LuaOutcome<std::string> run_automate_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                          const Qel::Uri& pageUri, std::string& pageText,
                                          const Qel::FormParams& params) {
  // When the state can be read, this runs on the session's cached instance, so simultaneous calls
  // wait for its run lock and Lua globals can carry over.
  return pageHook("automate", kLevelAutomate, "scripts/automate.lua", ref, requestUri, pageUri, pageText, params,
                  &pageText);
}

LuaOutcome<InterceptPage> run_intercept_hook(const Qel::RefType& ref, const Qel::Uri& requestUri,
                                             const Qel::FormParams& params, const std::string& method) {
  // There is no page at this point, so the table has only the request's side and the text argument
  // is empty.
  Qel::FormParams pairs{{"requestpath", requestUri.path()},
                        {"requestquery", requestUri.query()},
                        {"raw_input_params", Qel::show(params)},
                        {"request_type", method}};
  LuaOutcome<LuaResults> outcome = run_lua_script(kLevelIntercept, "scripts/intercept.lua", ref, pairs, "");
  if (auto* failure = std::get_if<LuaFailure>(&outcome)) return std::move(*failure);
  LuaResults& values = std::get<LuaResults>(outcome);
  // The page is moved out only once the URL has parsed. If parsing fails, both values are still
  // whole for the printed list in the failure message.
  if (values.size() == 2 && values[0] && values[1]) {
    // A URL that does not read is reported here rather than failing where it is used.
    if (auto uri = Qel::Uri::parseReference(*values[1])) return InterceptPage{std::move(*values[0]), *uri};
  }
  return wrongValues("intercept", values);
}

}  // namespace Lua
