// Scripting/LuaErrors: the two error types of the scripting host.
//
//   UserError  a failure raised with a plain message (a host function's argument
//              check, a refused state set). Its printed text, what a script sees as
//              the Lua error message, is "user error (" + message + ")", or "user
//              error" alone for an empty message.
//   LuaPanic   an error the Lua library raised outside any protected call. Our panic
//              handler throws it instead of letting the library end the process; the
//              interpreter it came from is left in no state to be used again, so
//              whoever catches it closes that interpreter.
//
// Neither is a Lua error: Lua's own exception (the library is built as C++) is none of
// ours, and the handlers that catch these never catch it.
//
// Thread contract: plain values; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace Scripting {

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message)
      : std::runtime_error(message.empty() ? "user error" : "user error (" + message + ")"), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class LuaPanic : public std::runtime_error {
 public:
  explicit LuaPanic(const std::string& message) : std::runtime_error("Lua panic: " + message) {}
};

}  // namespace Scripting
