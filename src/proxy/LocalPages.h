// proxy/LocalPages: the four paths the proxy answers itself instead of asking the game.
//
//   "/custom-clear-lua-script-cache"  empties the session's cache of Lua interpreters
//   "/custom-logs"                    the list of stored page-load logs, or with "which"
//                                     the report of one (LogParser/LogList.h)
//   "/custom-settings"                "action=set state" sets (or, with an empty value,
//                                     removes) one state variable; then "Empty page."
//                                     through printer.lua
//   "/quillmar-automation-script"     runs intercept.lua as the automation script,
//                                     unless "run automation scripts" is "no"
//
// Each is behind `checkPwd`: the request parameters (the query's, then the body's; the
// first "pwd" counts) must hold "pwd" equal to the game's form hash of the session,
// else the answer is the page "Invalid pwd field". The page handler runs them through
// its state guard (PageHandler.h), so they run only when the request's state was read.
// The path is compared whole; "/custom-logs/" is no local page.
//
// Thread contract: the server's single request worker only; no lock of its own.
// Emptying the interpreter cache replaces the session's cell whole; an interpreter
// still in use is closed when its last user lets go of it. A report of a long log
// holds the worker for as long as it takes. Printed: "intercept.lua error: " with the
// message and traceback when the automation script reports a script error. Other
// failures (the status, an unknown settings action, the state, the log report, a hook
// runner failure) leave the page and the request worker answers 500.
#pragma once

#include "Qel/UtilTypes.h"
#include "proxy/PageHandler.h"

namespace Proxy {

// The local page for the request's path, already wrapped in `checkPwd`; an empty
// action when the path is none of the four. The action refers to `request`, which
// must outlive it.
SpecialAction localPage(const PageRequest& request);

// Runs `page` when the first "pwd" of the request parameters equals the form hash of
// the game status (read through the first context); otherwise 200 "Invalid pwd field".
Qel::HttpResponse checkPwd(const PageRequest& request, const SpecialAction& page);

}  // namespace Proxy
