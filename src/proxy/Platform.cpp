#include "proxy/Platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Qel/Util.h"
#include "QuillmarServer/LogQueues.h"
#include "QuillmarServer/Platform.h"

namespace Proxy {

namespace {

[[noreturn]] void fail(const std::string& message) {
  Qel::consoleErrorLine("quillmar: " + message);
  std::_Exit(1);
}

std::string executable_folder() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) fail(std::string("cannot find the program's own path (/proc/self/exe): ") + std::strerror(errno));
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// Every browser connection and every session's upstream connection holds a descriptor:
// the usual soft limit of 1,024 would be reached long before the system's own.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused (an unlimited hard limit is more than a process may open): the soft one stays.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void platform_init(const std::function<int()>& action) {
  // A block of 1 MiB or more (a large form post and what is made of it) is mapped on its
  // own, so it goes back to the system when freed. Left to itself the allocator raises
  // this threshold after the first such free and keeps the later blocks in its arenas.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  try {
    QuillmarServer::watch_interrupt_signals();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const std::string resources = executable_folder() + "/../Resources";
  if (::chdir(resources.c_str()) != 0)
    fail("cannot enter the resource folder " + resources + ": " + std::strerror(errno));

  int status = action();
  // No exit handlers run below, so the text-log lines still queued are written here.
  QuillmarServer::flush_log_writers();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace Proxy
