#include "Lua/PageFetch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Logging/Logging.h"
#include "Lua/Links.h"
#include "Lua/LuaValues.h"
#include "Lua/WrappedFunction.h"
#include "Qel/Api.h"
#include "Qel/Printed.h"
#include "Scripting/LuaApi.h"

namespace Lua {

using Logging::lua_log_line;
using Scripting::UserError;

namespace {

void noAction() {}

struct FetchArgs {
  std::string method;
  std::string url;
  std::optional<Qel::FormParams> params;
};

// What to fetch: a reference on the game server (the path, and for a GET with
// parameters their query), and the parameters that make it a POST. It is handed on as
// a Uri, never as text read again, so no path ("//other.host/p") can become a host.
struct FetchTarget {
  Qel::Uri uri;
  std::optional<Qel::FormParams> params;
};

FetchArgs readFetchArgs(LuaState L, const std::string& fn) {
  const int n = Scripting::getTop(L);
  if (n < 2) throw UserError("Not enough parameters to " + fn);
  std::optional<std::string> method = Scripting::peekValue<std::string>(L, 1);
  std::optional<std::string> url = method ? Scripting::peekValue<std::string>(L, 2) : std::nullopt;
  if (!url) throw UserError("Wrong parameters to " + fn);
  FetchArgs args{std::move(*method), std::move(*url), std::nullopt};
  if (n >= 3 && !Scripting::isNil(L, 3)) {
    if (!Scripting::isTable(L, 3)) throw UserError(fn + " parameter 3 is not a table");
    args.params = read_params_table(L, 3);
  }
  return args;
}

// The URL check and the method dispatch; `fetch` runs inside the GET or POST line with
// the chosen target and gives the dispatch's result.
template <class F>
auto dispatch(const Qel::RefType& ref, const std::string& fn, const FetchArgs& args, F&& fetch) {
  const std::string prefix = fn + " error: ";
  const std::string path = checkedPageUrl(args.url, prefix).path();
  if (args.method == "GET") {
    return lua_log_line(ref, fn + " GET", [&] {
      if (!args.params) return fetch(FetchTarget{Qel::Uri().withPath(path), std::nullopt});
      return fetch(FetchTarget{queryUrl(path, *args.params, prefix), std::nullopt});
    });
  }
  if (args.method == "POST") {
    return lua_log_line(ref, fn + " POST", [&] {
      if (!args.params) throw UserError(prefix + "parameters " + Qel::show(args.params) + " not recognized.");
      return fetch(FetchTarget{Qel::Uri().withPath(path), args.params});
    });
  }
  throw UserError(prefix + "unknown method " + Qel::show(args.method) + ", should be GET or POST");
}

// Starts the fetch through the context's page processing.
Qel::Waiter<Qel::ProcessedPage> startFetch(const Qel::RefType& ref, const FetchTarget& target) {
  return Qel::refProcessing(ref).processPageFn(ref, target.uri, target.params);
}

void pushPage(LuaState L, const Qel::ProcessedPage& page, const std::string& finalUrl) {
  Scripting::ensureStack(L, 2);
  Scripting::pushByteString(L, page.text);
  Scripting::pushStringValue(L, finalUrl);
}

int submitPage(LuaState L, const Qel::RefType& ref) {
  const std::string fn = "submit_page";
  lua_log_line(ref, "> submit_page_func", noAction);
  FetchArgs args = readFetchArgs(L, fn);
  Qel::ProcessedPage page = lua_log_line(ref, fn, [&] {
    return lua_log_line(ref, fn + " results", [&] {
      return dispatch(ref, fn, args, [&](const FetchTarget& target) { return startFetch(ref, target).take(); });
    });
  });
  std::string finalUrl = page.uri.toString();
  pushPage(L, page, finalUrl);
  lua_log_line(ref, "< submit_page_func " + finalUrl, noAction);
  return 2;
}

// A started fetch and, once waited for, its outcome, kept so that every call of the
// callback gives the same values without asking again.
class PendingFetch {
 public:
  explicit PendingFetch(Qel::Waiter<Qel::ProcessedPage> waiter) : waiter_(std::move(waiter)) {}

  const Qel::ProcessedPage& page() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!page_ && !error_) {
      try {
        page_ = std::move(waiter_).take();  // lets go of the processing's cell
      } catch (const std::exception&) {
        error_ = std::current_exception();
      }
      waiter_ = nullptr;
    }
    if (error_) std::rethrow_exception(error_);
    return *page_;
  }

 private:
  std::mutex mutex_;  // a cached instance's callback may be called from another thread later
  Qel::Waiter<Qel::ProcessedPage> waiter_;
  std::optional<Qel::ProcessedPage> page_;
  std::exception_ptr error_;
};

int asyncSubmitPage(LuaState L, const BoundRef& ref) {
  const std::string fn = "async_submit_page";
  lua_log_line(*ref, "> async_submit_page_func", noAction);
  FetchArgs args = readFetchArgs(L, fn);
  auto pending = lua_log_line(*ref, fn, [&] {
    return lua_log_line(*ref, fn + " results", [&] {
      FetchTarget target = dispatch(*ref, fn, args, [](FetchTarget t) { return t; });
      return std::make_shared<PendingFetch>(startFetch(*ref, target));
    });
  });
  lua_log_line(*ref, "< async_submit_page_func requested", noAction);
  Scripting::ensureStack(L, 1);
  push_wrapped_function(
      L,
      [ref, pending](LuaState S) {
        const Qel::ProcessedPage& page = pending->page();
        std::string finalUrl = page.uri.toString();
        lua_log_line(*ref, "< async_submit_page_func result " + finalUrl, noAction);
        pushPage(S, page, finalUrl);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

int apiItemInfo(LuaState L, const Qel::RefType& ref) {
  std::optional<int64_t> id = Scripting::peekValue<int64_t>(L, 1);
  if (!id) return 0;
  Qel::Waiter<Qel::JsonValue> waiter = Qel::getItemInfoObjAsync(*id, ref);
  Scripting::ensureStack(L, 1);
  push_wrapped_function(
      L,
      [waiter = std::move(waiter)](LuaState S) {
        // Each call checks and decodes the held reply again; nothing is asked twice.
        push_json_value(S, waiter());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

}  // namespace

void push_submit_page(LuaState L, const BoundRef& ref, const std::string& name) {
  push_wrapped_function(
      L, [ref](LuaState S) { return submitPage(S, *ref); }, name);
}

void push_async_submit_page(LuaState L, const BoundRef& ref, const std::string& name) {
  push_wrapped_function(
      L, [ref](LuaState S) { return asyncSubmitPage(S, ref); }, name);
}

void push_get_api_itemid_info(LuaState L, const BoundRef& ref, const std::string& name) {
  push_logged_function(L, ref, name, apiItemInfo);
}

}  // namespace Lua
