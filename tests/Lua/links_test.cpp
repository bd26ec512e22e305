// make_href on a bare interpreter: the link forms, the URL checks and the argument
// failures with their console line.
#include <gtest/gtest.h>

#include "Lua/Links.h"
#include "Scripting/LuaApi.h"
#include "support/LuaTestUtil.h"

namespace {

using scriptingtest::BareState;
using scriptingtest::capturedStdout;
using scriptingtest::runLua;
using scriptingtest::Strings;

class MakeHref : public ::testing::Test {
 protected:
  MakeHref() {
    Lua::push_make_href(L, nullptr, "make_href");
    Scripting::setGlobal(L, "make_href");
  }
  // The link, or "ERROR: " and the script's error message.
  std::string call(const std::string& args) {
    Strings r = runLua(L, "local ok, v = pcall(make_href" + (args.empty() ? "" : ", " + args) +
                              ") return ok and v or 'ERROR: ' .. v");
    return r.size() == 1 ? r[0] : "wrong number of results";
  }
  BareState L;
};

TEST_F(MakeHref, NoArgumentsIsAUserErrorWithOneConsoleLine) {
  std::string result;
  std::string console = capturedStdout([&] { result = call(""); });
  EXPECT_EQ(result, "ERROR: user error (Not enough parameters to make_href)");
  EXPECT_EQ(console, "quillmar-lua error in make_href: user error (Not enough parameters to make_href)\n");
}

TEST_F(MakeHref, Links) {
  struct Case {
    const char* args;
    const char* link;
  };
  const Case kCases[] = {
      {"'/a.php', {{key='a b', value='c&d'}, {key='k', value='[1]'}}", "/a.php?a+b=c%26d&k=%5B1%5D"},
      {"'/x.php', {}", "/x.php?"},
      {"'/inventory.php'", "/inventory.php"},
      {"'/inventory.php', nil", "/inventory.php"},
      {"'/inventory.php', nil, 5", "/inventory.php"},
      {"'/inventory.php', {{key='which', value='1'}}", "/inventory.php?which=1"},
      {"'/p', {{key='s', value='/:?@!$()*,;~'}, {key='e', value='=+%#\"<>\\\\^`{}|'}}",
       "/p?s=/:?@!$()*,;~&e=%3D%2B%25%23%22%3C%3E%5C%5E%60%7B%7D%7C"},
      {"'/p', {{key='\\233', value='\\195\\169'}}", "/p?%E9=%C3%A9"},
      {"'/p', {{key='a', value='1'}, nil, {key='c', value='3'}}", "/p?a=1"},
      // An absolute address stays whole without parameters; with them only its path is kept.
      {"'http://host:8/p.php#frag'", "http://host:8/p.php#frag"},
      {"'http://host/p.php#frag', {{key='x', value='y'}}", "/p.php?x=y"},
      {"'/p.php#frag'", "/p.php#frag"},
      {"'/p.php#frag', {}", "/p.php?"},
      {"'http://u:secret@host/p'", "http://u:...@host/p"},
      {"'/%7Efile'", "/%7Efile"},
      // A path that begins with "//" stays a path on this host: never "//other.example/...".
      {"'http://x//other.example/p', {{key='a', value='1'}}", "/.//other.example/p?a=1"},
      {"'http://x//other.example/p', {}", "/.//other.example/p?"},
  };
  for (const auto& c : kCases) EXPECT_EQ(call(c.args), c.link) << c.args;
}

TEST_F(MakeHref, Failures) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case kCases[] = {
      {"'/a.php?x=1'", "make_href error: unknown url /a.php?x=1"},
      {"'/a.php?'", "make_href error: unknown url /a.php?"},
      {"'/a.php?x=1', {}", "make_href error: unknown url /a.php?x=1"},
      {"'inventory.php'", "make_href error: unknown url inventory.php"},
      {"'http://host'", "make_href error: unknown url http://host"},
      {"''", "make_href error: unknown url "},
      {"123", "make_href error: unknown url 123"},
      // Not a URI reference: the text in printed form.
      {"'/a b'", "make_href error: unknown url \"/a b\""},
      {"'/[x]'", "make_href error: unknown url \"/[x]\""},
      {"'/\\233'", "make_href error: unknown url \"/\\233\""},
      {"{}", "Wrong parameters to make_href"},
      {"nil", "Wrong parameters to make_href"},
      {"'/a', 'x'", "make_href parameter 2 is not a table"},
      {"'/a', 5", "make_href parameter 2 is not a table"},
      {"'/a', {{key='which', value=1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"'/a', {'a=1'}", "Wrong types for params table"},
      {"'/a', {{key='a'}}", "key or value missing from param table"},
  };
  for (const auto& c : kCases) {
    std::string result;
    std::string console = capturedStdout([&] { result = call(c.args); });
    EXPECT_EQ(result, std::string("ERROR: user error (") + c.message + ")") << c.args;
    EXPECT_EQ(console, std::string("quillmar-lua error in make_href: user error (") + c.message + ")\n") << c.args;
  }
}

TEST(MakeHrefHelpers, QueryUrlEscapesBracketsAndKeepsTheRest) {
  EXPECT_EQ(Lua::queryUrl("/inv.php", {{"which[]", "a b&c"}}, "p: ").toString(), "/inv.php?which%5B%5D=a+b%26c");
  EXPECT_EQ(Lua::queryUrl("/x", {}, "p: ").toString(), "/x?");
  Qel::Uri kept = Lua::queryUrl("//other.example/p", {{"a", "1"}}, "p: ");
  EXPECT_FALSE(kept.hasAuthority());
  EXPECT_EQ(kept.path(), "//other.example/p");
  EXPECT_EQ(kept.query(), "?a=1");
  EXPECT_EQ(Lua::checkedPageUrl("/a#b", "p: ").path(), "/a");
  EXPECT_THROW(Lua::checkedPageUrl("a", "p: "), Scripting::UserError);
}

}  // namespace
