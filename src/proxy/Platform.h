// proxy/Platform: the program's preparation on Linux, before anything else runs.
// `platform_init` maps every block of 1 MiB or more on its own (freed, it goes back to
// the system at once), ignores SIGPIPE (a write to a peer that has gone fails with an
// error instead of ending the process), raises the soft limit of open descriptors to the
// hard limit (each connection holds one; a limit that cannot be raised stays), turns
// SIGINT and SIGTERM into an error of the accept loop (QuillmarServer/Platform.h),
// changes the working directory to the resource folder beside the executable (its
// folder, from /proc/self/exe, followed by "/../Resources"), runs the program body,
// then flushes standard output and error and ends the process with the body's status,
// without running static destructors under the server's detached threads.
//
// A resource folder that cannot be entered is reported on standard error
// ("quillmar: cannot enter the resource folder <path>: <reason>") and ends the process
// with status 1 before the body runs.
//
// Thread contract: called once, by `main`, before any other thread exists.
#pragma once

#include <functional>

namespace Proxy {

[[noreturn]] void platform_init(const std::function<int()>& action);

}  // namespace Proxy
