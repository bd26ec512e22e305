// Qel/Files: reading a file whole, replacing a file whole through a temporary file (so
// a reader always finds the complete old or the complete new content), flushing a
// folder to disk, and the one loop that writes whole buffers to a descriptor.
//
// Thread contract: any thread; several calls may run at once (each replacement creates
// its own temporary file exclusively; the last rename wins). No lock is taken and
// nothing is printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Qel/UtilTypes.h"  // SystemError, which every failure here raises

namespace Qel {

// Writes all of `pieces` to `fd` in their order, as few gathered writes as it takes
// (empty pieces are skipped), going on after a short write and retrying a write
// interrupted by a signal. Gives 0, or the errno of the write that failed (ENOSPC for a
// write that wrote nothing without a failure); the descriptor stays open either way.
// `written`, when given, gets the bytes that reached the descriptor.
int write_all(int fd, std::vector<std::string_view> pieces, size_t* written = nullptr);
// The same for one buffer.
int write_all(int fd, std::string_view bytes);

// Flushes the folder holding `path` to disk, so that a rename into it (or an unlink
// in it) survives a crash. A file system that cannot sync folders (EINVAL) is left as
// it is. Raises Qel::SystemError "cannot open folder <folder>: <reason>" or "cannot
// sync folder <folder>: <reason>".
void sync_folder_of(const std::string& path);

// Files up to this size are read through a buffer on the stack and copied out once;
// a larger one goes on in a string sized from the file's length when the system knows
// it, growing as it is read otherwise (a pipe, a file still being written).
inline constexpr size_t kReadStackBuffer = 8192;

// The whole file, or nothing when it does not exist. Other failures raise
// Qel::SystemError "cannot open <path>: <reason>" or "cannot read <path>: <reason>".
std::optional<std::string> read_file_if_exists(const std::string& path);

// The whole file as bytes; a missing file raises like any other failure to open it.
std::string read_file_text(const std::string& path);

// Writes exactly `bytes` to a new file "temp-file<n>.tmp" in `directory` (n starts at
// the process id and counts up past existing names), flushes it to disk, renames it
// over `target` and flushes the target's folder, so that after a crash the target
// holds the whole old or the whole new content. A failure raises Qel::SystemError;
// before the rename the target keeps its old content, and a temporary file that was
// created stays behind in the folder.
void replace_file_via_temp(const std::string& target, const std::string& directory, std::string_view bytes);

// `text` and one newline, through replace_file_via_temp (the chat state files' form).
void write_file_via_temp(const std::string& target, const std::string& directory, const std::string& text);

}  // namespace Qel
