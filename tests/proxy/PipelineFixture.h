// PipelineFixture: the real program in a private root with the default hook scripts (a
// test replaces any of them), pointed at the fake game server, and the helpers the
// pipeline tests read its results with: one browser exchange split into status line,
// headers and body; the game API status of a logged-in session as exact bytes; the
// `pageloads` rows of a character's log database, waited for while the program writes
// them; the text logs of the resource folder; state variables written into a
// character's state database before the program reads them, and its tables read back.
//
// Thread contract: a fixture is driven by its test's thread; `exchange` may also run in
// threads of the test's own (each call is its own connection).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Qel/Api.h"
#include "Qel/Util.h"
#include "State/State.h"
#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace pipelinetest {

using QelTest::FakeReply;
using QelTest::FakeServer;
using QelTest::QuillmarProcess;
using QelTest::QuillmarRoot;

// One answer as the browser receives it.
struct Answer {
  std::string raw;
  std::string statusLine;  // without CR LF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline Answer parseAnswer(std::string raw) {
  Answer a;
  a.raw = std::move(raw);
  size_t end = a.raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string head = a.raw.substr(0, end);
  a.body = a.raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  a.statusLine = head.substr(0, lineEnd);
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string line =
        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    size_t colon = line.find(": ");
    a.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    lineEnd = next;
  }
  return a;
}

// The two headers of every HTML answer, and nothing else.
inline const std::vector<std::pair<std::string, std::string>>& htmlHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
  return headers;
}

// A status reply the way the game writes it: {"status": {...}, "inventory": {}}.
inline std::string statusText(const std::string& name, int64_t ascensions = 0, int64_t turns = 0,
                              int64_t day = 1) {
  return "{\"status\":{\"name\":\"" + name + "\",\"ascensions\":" + std::to_string(ascensions) +
         ",\"daysthisrun\":" + std::to_string(day) + ",\"turnsplayed\":" + std::to_string(turns) +
         ",\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{}}";
}

// Every byte value once, NUL and 0xFF included.
inline std::string allBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One row of `pageloads`; NULL columns absent.
using Row = std::map<std::string, std::optional<std::string>>;

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture() { root.writeFreshStamp(); }

  // Starts the program against the fake server (call after writing any scripts).
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLMAR_SERVER", fake.url("/"));
    program = std::make_unique<QuillmarProcess>(root, QelTest::withEnv(std::move(env)));
  }

  void writeScript(const std::string& name, const std::string& text) {
    root.writeResource("scripts/" + name, text);
  }

  // One browser request: method, target, the PHPSESSID (none: no Cookie header), the body
  // (non-empty: a form post with Content-Length) and further header lines.
  Answer exchange(const std::string& method, const std::string& target, const std::optional<std::string>& session,
                  const std::string& body = "", const std::string& headerLines = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (session) request += "Cookie: PHPSESSID=" + *session + "\r\n";
    if (!body.empty())
      request +=
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    request += headerLines + "\r\n" + body;
    return parseAnswer(QelTest::rawExchange(program->port(), request, 20000));
  }
  Answer get(const std::string& target, const std::optional<std::string>& session = std::nullopt) {
    return exchange("GET", target, session);
  }

  // A logged-in session: the fake answers its status with exactly `text`.
  void logIn(const std::string& session, const std::string& text) { fake.setStatusBody(session, text); }

  std::string logDbPath(const std::string& character, int64_t ascension) const {
    return root.baseDir() + "logs/raw/" + character + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
  }

  // The rows of the character's log, once there are at least `n` (what there is after
  // the timeout otherwise).
  std::vector<Row> rows(const std::string& character, int64_t ascension, size_t n, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::vector<Row> found = readRows(logDbPath(character, ascension));
      if (found.size() >= n || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A text log of the resource folder, once it holds `text` at least `times` times (as
  // it is after the timeout otherwise).
  std::string logFile(const std::string& name, const std::string& text = "", int times = 1,
                      int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::string content = readFile(root.resources() + name);
      if (occurrences(content, text) >= times || std::chrono::steady_clock::now() > deadline) return content;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the program's standard output after its first `offset` bytes holds
  // `text`; false at the timeout.
  bool waitForOutputAfter(size_t offset, const std::string& text, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::string out = program->out();
      if (out.size() >= offset && out.find(text, offset) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static int occurrences(const std::string& text, const std::string& part) {
    if (part.empty()) return 1;
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Writes a variable into the character's state database before the program loads it.
  void writeStateVariable(const std::string& character, const std::string& table, const std::string& name,
                          const std::string& value) {
    std::filesystem::create_directories(root.baseDir() + "state");
    std::string path = root.baseDir() + "state/character-" + character + ".state.sqlite3";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    Qel::dbExec(db, State::createStateTableSql(table));
    Qel::dbExec(db, State::insertStateSql(table), {name, value});
    sqlite3_close(db);
  }

  // A table of the character's state database as name -> value (empty when there is
  // no such file or table), once it equals `expected` (as it is after the timeout
  // otherwise): the program writes state on its database worker, after the answer.
  std::map<std::string, std::string> stateTable(
      const std::string& character, const std::string& table,
      const std::optional<std::map<std::string, std::string>>& expected = {}, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::map<std::string, std::string> found = readStateTable(character, table);
      if (!expected || found == *expected || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  QuillmarRoot root;
  FakeServer fake;
  std::unique_ptr<QuillmarProcess> program;

 private:
  std::map<std::string, std::string> readStateTable(const std::string& character, const std::string& table) {
    std::map<std::string, std::string> found;
    for (auto& row : query(root.baseDir() + "state/character-" + character + ".state.sqlite3",
                           "SELECT name, value FROM " + table))
      found[row["name"].value_or("")] = row["value"].value_or("");
    return found;
  }

  static std::vector<Row> readRows(const std::string& path) {
    return query(path, "SELECT * FROM pageloads ORDER BY idx");
  }

  // The rows of a query of the database at `path`, read-only; none when there is no
  // such file or the query does not run (a table not made yet).
  static std::vector<Row> query(const std::string& path, const std::string& sql) {
    std::vector<Row> found;
    if (!std::filesystem::exists(path)) return found;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return found;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row[sqlite3_column_name(stmt, c)] =
              text ? std::optional<std::string>(std::string(text, sqlite3_column_bytes(stmt, c))) : std::nullopt;
        }
        found.push_back(std::move(row));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
  }
};

}  // namespace pipelinetest
