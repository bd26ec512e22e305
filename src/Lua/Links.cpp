#include "Lua/Links.h"

#include "Lua/LuaValues.h"
#include "Lua/WrappedFunction.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "Scripting/LuaApi.h"

namespace Lua {

using Scripting::UserError;

Qel::Uri checkedPageUrl(const std::string& text, const std::string& prefix) {
  std::optional<Qel::Uri> uri = Qel::Uri::parseReference(text);
  if (!uri) throw UserError(prefix + "unknown url " + Qel::show(text));
  if (uri->path().empty() || uri->path()[0] != '/' || !uri->query().empty())
    throw UserError(prefix + "unknown url " + uri->printed());
  return std::move(*uri);
}

Qel::Uri queryUrl(const std::string& path, const Qel::FormParams& params, const std::string& prefix) {
  // Only the query is read as text: the path stays the parsed one, so a path such as
  // "//other.host/p" is never read again as an authority. (A parsed path holds no
  // bracket, so escaping the whole text changes only the query.)
  const std::string query = Qel::escapeBrackets("?" + Qel::formEncode(params));
  std::optional<Qel::Uri> uri = Qel::Uri::parseReference(query);
  if (!uri) throw UserError(prefix + "uri " + Qel::show(path + query) + " not recognized.");
  return uri->withPath(path);
}

std::string make_href(const std::string& url, const std::optional<Qel::FormParams>& params) {
  const std::string prefix = "make_href error: ";
  Qel::Uri uri = checkedPageUrl(url, prefix);
  if (!params) return uri.printed();
  return queryUrl(uri.path(), *params, prefix).printed();
}

namespace {

int makeHref(LuaState L) {
  const int n = Scripting::getTop(L);
  if (n < 1) throw UserError("Not enough parameters to make_href");
  std::optional<std::string> url = Scripting::peekValue<std::string>(L, 1);
  if (!url) throw UserError("Wrong parameters to make_href");
  std::optional<Qel::FormParams> params;
  if (n >= 2 && !Scripting::isNil(L, 2)) {
    if (!Scripting::isTable(L, 2)) throw UserError("make_href parameter 2 is not a table");
    params = read_params_table(L, 2);
  }
  std::string link = make_href(*url, params);
  Scripting::ensureStack(L, 1);
  Scripting::pushStringValue(L, link);
  return 1;
}

}  // namespace

void push_make_href(LuaState L, const BoundRef&, const std::string& name) {
  push_wrapped_function(L, makeHref, name);
}

}  // namespace Lua
