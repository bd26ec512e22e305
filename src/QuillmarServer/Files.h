// QuillmarServer/Files: replacing a file whole through a temporary file, so a reader
// always finds the complete old or the complete new content.
//
// Defined in this header: the state library below the server (chat state files) uses
// it too, and the static libraries link from the server downwards only.
//
// Thread contract: any thread; several calls may run at once (each creates its own
// temporary file exclusively; the last rename wins). No lock is taken.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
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

// Writes exactly `content` to a new file "temp-file<n>.tmp" in `directory` (n starts
// at the process id and counts up past existing names), then renames it over
// `target`. A failure raises Qel::SystemError; the target keeps its old content, and
// a temporary file that was created stays behind in the folder.
inline void write_bytes_via_temp(const std::string& target, const std::string& directory,
                                 const std::string& content) {
  using files_detail::failWith;
  std::string tempPath;
  int fd = -1;
  for (long n = static_cast<long>(getpid());; ++n) {
    tempPath = files_detail::inFolder(directory, "temp-file" + std::to_string(n) + ".tmp");
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) failWith("cannot create", tempPath, errno);
  }

  const char* p = content.data();
  size_t left = content.size();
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
  if (::close(fd) != 0) failWith("cannot close", tempPath, errno);
  if (std::rename(tempPath.c_str(), target.c_str()) != 0) failWith("cannot rename", tempPath, errno);
}

// `text` and one newline, through write_bytes_via_temp.
inline void write_file_via_temp(const std::string& target, const std::string& directory,
                                const std::string& text) {
  write_bytes_via_temp(target, directory, text + "\n");
}

}  // namespace QuillmarServer
