// QuillmarServer/Files: reading a file whole, and replacing a file whole through a
// temporary file, so a reader always finds the complete old or the complete new content.
//
// Defined in this header: the libraries below the server (chat state files, game-data
// cache files, hook scripts) use it too, and the static libraries link from the
// server downwards only.
//
// Thread contract: any thread; several calls may run at once (each creates its own
// temporary file exclusively; the last rename wins). No lock is taken.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Qel/UtilTypes.h"

namespace QuillmarServer {

namespace files_detail {

[[noreturn]] inline void failWith(const std::string& what, const std::string& path, int err) {
  throw Qel::SystemError(what + " " + path + ": " + std::strerror(err));
}

inline std::string inFolder(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace files_detail

// Flushes the folder holding `path` to disk, so that a rename into it (or an unlink
// in it) survives a crash. A file system that cannot sync folders (EINVAL) is left as
// it is. Raises Qel::SystemError "cannot open folder <folder>: <reason>" or "cannot
// sync folder <folder>: <reason>".
inline void sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) files_detail::failWith("cannot open folder", folder, errno);
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) files_detail::failWith("cannot sync folder", folder, err);
}

// Files up to this size are read through a buffer on the stack and copied out once;
// a larger one goes on in a string sized from the file's length when the system knows
// it, growing as it is read otherwise (a pipe, a file still being written).
inline constexpr size_t kReadStackBuffer = 8192;

namespace files_detail {

// Reads into [p, p + room) until it is full or the file ends; gives the bytes read.
inline size_t readInto(int fd, char* p, size_t room, const std::string& path) {
  size_t used = 0;
  while (used < room) {
    ssize_t n = ::read(fd, p + used, room - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      failWith("cannot read", path, err);
    }
    used += static_cast<size_t>(n);
  }
  return used;
}

}  // namespace files_detail

// The whole file, or nothing when it does not exist. Other failures raise
// Qel::SystemError "cannot open <path>: <reason>" or "cannot read <path>: <reason>".
inline std::optional<std::string> read_file_if_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    files_detail::failWith("cannot open", path, errno);
  }
  // Hook scripts and state files are small: one copy out of the stack buffer, no
  // zero-filled heap block faulted in for them.
  char buffer[kReadStackBuffer];
  size_t used = files_detail::readInto(fd, buffer, sizeof buffer, path);
  std::string text(buffer, used);
  if (used == sizeof buffer) {
    // A larger file: room for the rest at once when its size is known (one byte more,
    // to see the end in the same read), else room growing by half each time.
    struct stat st;
    size_t known = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    size_t room = known > used ? known - used + 1 : used / 2;
    for (;;) {
      text.resize(used + room);
      size_t n = files_detail::readInto(fd, text.data() + used, room, path);
      used += n;
      if (n < room) break;
      room = used / 2;
    }
    text.resize(used);
  }
  ::close(fd);
  return text;
}

// The whole file as bytes; a missing file raises like any other failure to open it.
inline std::string read_file_text(const std::string& path) {
  if (auto text = read_file_if_exists(path)) return std::move(*text);
  files_detail::failWith("cannot open", path, ENOENT);
}

// Writes exactly `bytes` to a new file "temp-file<n>.tmp" in `directory` (n starts at
// the process id and counts up past existing names), flushes it to disk, renames it
// over `target` and flushes the target's folder, so that after a crash the target
// holds the whole old or the whole new content. A failure raises Qel::SystemError;
// before the rename the target keeps its old content, and a temporary file that was
// created stays behind in the folder.
inline void replace_file_via_temp(const std::string& target, const std::string& directory,
                                  std::string_view bytes) {
  using files_detail::failWith;
  std::string tempPath;
  int fd = -1;
  for (long n = static_cast<long>(getpid());; ++n) {
    tempPath = files_detail::inFolder(directory, "temp-file" + std::to_string(n) + ".tmp");
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) failWith("cannot create", tempPath, errno);
  }

  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      failWith("cannot write", tempPath, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On disk before the rename: otherwise a crash soon after could leave the new name
  // on an empty or partial file.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    failWith("cannot sync", tempPath, err);
  }
  if (::close(fd) != 0) failWith("cannot close", tempPath, errno);
  if (std::rename(tempPath.c_str(), target.c_str()) != 0) failWith("cannot rename", tempPath, errno);
  sync_folder_of(target);
}

// `text` and one newline, through replace_file_via_temp (the chat state files' form).
inline void write_file_via_temp(const std::string& target, const std::string& directory,
                                const std::string& text) {
  replace_file_via_temp(target, directory, text + "\n");
}

}  // namespace QuillmarServer
