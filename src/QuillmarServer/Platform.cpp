/*
 * Starts the browser as a child process and turns pending SIGINT or SIGTERM into a thrown
 * InterruptedError. The interrupt functions share one atomic descriptor, interruptFd:
 * watch_interrupt_signals stores it, and the other two read it, taking a negative value as not
 * watched. The browser's exit is awaited in a separate thread, so the caller goes on once the
 * spawn returns.
 */
#include "QuillmarServer/Platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QuillmarServer {

namespace {

std::atomic<int> interruptFd{-1};

std::string signalText(int signalNumber) {
  if (signalNumber == SIGINT) return "interrupted by SIGINT";
  if (signalNumber == SIGTERM) return "terminated by SIGTERM";
  return "ended by signal " + std::to_string(signalNumber);
}

}  // namespace

std::string platform_name() { return "linux"; }

void launch_browser(int64_t port) {
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  char program[] = "xdg-open";
  char* argv[] = {program, url.data(), nullptr};

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  // The server blocks SIGINT/SIGTERM and ignores SIGPIPE; the browser gets neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // A blocked mask and ignored signals both survive exec, so the child needs both resets.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  // Without its flag here, each attribute set above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;  // no xdg-open: the user opens the page by hand

  try {
    Qel::startThread("browser reaper", [pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::exception&) {
    // No thread for the reaper: the child stays a zombie until the process ends.
  }
}

InterruptedError::InterruptedError(int signalNumber)
    : Qel::SystemError(signalText(signalNumber)), signalNumber_(signalNumber) {}

void watch_interrupt_signals() {
  if (interruptFd.load() >= 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking comes before signalfd: a signal left unblocked would take its default action and end
  // the process. The error number is the return value, not errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw Qel::SystemError(std::string("pthread_sigmask: ") + std::strerror(rc));
  // Non-blocking, so a read with no signal pending fails at once and raise_pending_interrupt
  // simply returns.
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) throw Qel::SystemError(std::string("signalfd: ") + std::strerror(errno));
  interruptFd.store(fd);
}

int interrupt_signal_fd() { return interruptFd.load(); }

void raise_pending_interrupt() {
  int fd = interruptFd.load();
  if (fd < 0) return;
  signalfd_siginfo info{};
  ssize_t n = ::read(fd, &info, sizeof info);
  // One read takes one signal: SIGINT gives ssi_signo 2 and the text "interrupted by SIGINT".
  if (n == static_cast<ssize_t>(sizeof info)) throw InterruptedError(static_cast<int>(info.ssi_signo));
}

}  // namespace QuillmarServer
