/*
 * Runs a short Python script on a database file and returns the bytes it prints. The child gets
 * the write end of a pipe as its standard output; the parent reads the other end until nothing
 * more comes, then reaps the child, whose exit status decides between a text and an absent result.
 */
#include "support/PythonSqlite.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace QelTest {

namespace {

constexpr const char* kReader =
    "import sqlite3, sys\n"
    "con = sqlite3.connect(sys.argv[1])\n"
    "row = con.execute(sys.argv[2]).fetchone()\n"
    "sys.stdout.buffer.write(row[0].encode('latin-1'))\n";

}  // namespace

std::optional<std::string> pythonReadsText(const std::string& path, const std::string& sql) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {QUILLMAR_SYSTEM_PYTHON3, "-S", "-c", kReader, path, sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string text;
  char buffer[65536];
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // in its write and never exit. The end can be seen here because the parent has closed its own
  // write end.
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace QelTest
