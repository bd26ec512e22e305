// HookFixture: a working folder with a "scripts" folder (the process's working
// directory for the test), the fake game server with a status for the session's
// cookie, and a page-request context whose session holds a state, so hooks run as in
// the pipeline. Teardown empties every session's Lua cache, which closes the cached
// interpreters (their host functions hold the session).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Lua/Hooks.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "ScriptProbe.h"
#include "support/FakeServer.h"
#include "support/LuaTestUtil.h"
#include "support/SessionFixture.h"

namespace luatest {

using Lua::LuaFailure;
using Lua::LuaOutcome;
using scriptingtest::capturedStdout;

// The page text, or "FAILURE: " and the message.
inline std::string pageOf(const LuaOutcome<std::string>& outcome) {
  if (auto* f = std::get_if<LuaFailure>(&outcome)) return "FAILURE: " + f->message;
  return std::get<std::string>(outcome);
}

// The printer and automate hooks take the caller's page text, which they may move from;
// a test's page given as a literal lives as this temporary to the end of the expression.
inline std::string& pageArg(std::string&& text) { return text; }

class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-lua-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/scripts");
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    fx = newSession("luatest");
  }

  void TearDown() override {
    for (auto& s : sessions_) s->session->luaInstances->write({});
    sessions_.clear();
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A session of its own for the cookie value, with a held (empty) state.
  QelTest::SessionFixture* newSession(const std::string& sessionValue) {
    QelTest::FakeStatus status;
    status.name = "Hookchar";
    status.ascensions = 4;
    status.daysthisrun = 2;
    server.setStatus(sessionValue, status);
    sessions_.push_back(std::make_unique<QelTest::SessionFixture>(server.url("/"), "PHPSESSID=" + sessionValue));
    QelTest::SessionFixture* s = sessions_.back().get();
    Qel::StateKey key{std::string("Hookchar"), int64_t{5}, int64_t{2}, Qel::md5Hex(sessionValue)};
    s->session->sessionStateRef->write(Qel::SessionState{key, Qel::StateMaps{}});
    s->ref.stateValid = true;
    return s;
  }

  static void writeScript(const std::string& name, const std::string& text) {
    std::ofstream out("scripts/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }

  static Qel::Uri uri(const std::string& text) { return Qel::mkuri(text); }

  LuaOutcome<std::string> process(const std::string& page = "page", const Qel::FormParams& params = {},
                                  QelTest::SessionFixture* s = nullptr) {
    return Lua::run_process_hook((s ? s : fx)->ref, uri("/main.php"), uri("/main.php"), page, params);
  }

  // Writes the probe script of the level's hook ("process", "printer", "automate" or
  // "whenever"), empties the session's cache so the new text loads, and runs the hook
  // with `ref` (default: the fixture's context). Gives the probe's lines.
  std::string runProbe(const std::string& level, const std::vector<std::string>& expressions,
                       const std::string& prelude = "", const Qel::RefType* ref = nullptr) {
    const Qel::RefType& r = ref ? *ref : fx->ref;
    Qel::refSessionData(r).luaInstances->write({});
    std::string script = probeScript(expressions, prelude);
    auto a = uri("/main.php");
    if (level == "process") {
      writeScript("process-page.lua", script);
      return pageOf(Lua::run_process_hook(r, a, a, "", {}));
    }
    if (level == "printer") {
      writeScript("printer.lua", script);
      return pageOf(Lua::run_printer_hook(r, a, a, pageArg(""), {}));
    }
    if (level == "automate") {
      writeScript("automate.lua", script);
      return pageOf(Lua::run_automate_hook(r, a, a, pageArg(""), {}));
    }
    writeScript("chat.lua", script);
    return pageOf(Lua::run_chat_hook(r, a, a, "", {}));
  }

  size_t cached(QelTest::SessionFixture* s = nullptr) const {
    return (s ? s : fx)->session->luaInstances->read().size();
  }

  QelTest::FakeServer server;
  QelTest::SessionFixture* fx = nullptr;
  std::string dir_;

 private:
  std::filesystem::path oldCwd_;
  std::vector<std::unique_ptr<QelTest::SessionFixture>> sessions_;
};

}  // namespace luatest
