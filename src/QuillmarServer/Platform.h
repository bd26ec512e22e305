// QuillmarServer/Platform: the share of the platform layer (Linux) that the server
// itself calls: the platform word of the upstream User-Agent, opening the user's
// browser on the local server, and turning SIGINT and SIGTERM into an error of the
// accept loop. The program's own preparation (SIGPIPE, the resource folder) is
// proxy/Platform.h; both sit here, below the server, because the static libraries
// link from the program downwards only.
//
// Interrupts: `watch_interrupt_signals` blocks SIGINT and SIGTERM in the calling
// thread and opens a signalfd for them. It must run in the main thread before any
// other thread exists: every later thread inherits the blocked mask, so the signals
// stay pending for the process and arrive only through the descriptor, which the
// accept loop watches beside its listening socket (`raise_pending_interrupt`). A
// process that never calls it (the in-process tests) keeps the default dispositions.
//
// Thread contract: any thread. `launch_browser` returns at once; the browser's
// process runs on its own and a detached thread reaps it, so no zombie stays. Nothing
// here takes a lock; nothing is printed.
#pragma once

#include <cstdint>
#include <string>

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

// "linux".
std::string platform_name();

// Starts "xdg-open http://localhost:<port>/" (found on PATH, run without a shell, with
// the program's standard input, output and error, in a process group of its own so a
// Ctrl-C in the terminal leaves the browser alone, with the default signal mask and
// dispositions). Does not wait and reports nothing, also when xdg-open is missing.
void launch_browser(int64_t port);

// The error that ends the accept loop when SIGINT or SIGTERM arrives; its printed text
// is "interrupted by SIGINT" or "terminated by SIGTERM".
class InterruptedError : public Qel::SystemError {
 public:
  explicit InterruptedError(int signalNumber);
  int signalNumber() const { return signalNumber_; }

 private:
  int signalNumber_;
};

// See the header comment. Raises SystemError when the descriptor cannot be made.
void watch_interrupt_signals();
// The signalfd, or -1 when interrupts are not watched.
int interrupt_signal_fd();
// Reads the pending signal from the descriptor and raises its InterruptedError; returns
// when none is pending after all.
void raise_pending_interrupt();

}  // namespace QuillmarServer
