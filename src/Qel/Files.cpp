#include "Qel/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Qel {

namespace {

[[noreturn]] void failWith(const std::string& what, const std::string& path, int err) {
  throw SystemError(what + " " + path + ": " + std::strerror(err));
}

std::string inFolder(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Reads into [p, p + room) until it is full or the file ends; gives the bytes read.
size_t readInto(int fd, char* p, size_t room, const std::string& path) {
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

}  // namespace

int write_all(int fd, std::vector<std::string_view> pieces, size_t* written) {
  constexpr int kGather = 64;  // pieces handed to one writev
  size_t done = 0;
  int err = 0;
  size_t first = 0;  // pieces before it are written whole
  while (first < pieces.size()) {
    if (pieces[first].empty()) {
      ++first;
      continue;
    }
    iovec iov[kGather];
    int count = 0;
    for (size_t i = first; i < pieces.size() && count < kGather; ++i)
      if (!pieces[i].empty()) iov[count++] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
    ssize_t n = ::writev(fd, iov, count);
    if (n > 0) {
      done += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0; ++first) {
        size_t take = std::min(left, pieces[first].size());
        pieces[first].remove_prefix(take);
        left -= take;
        if (!pieces[first].empty()) break;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : ENOSPC;  // nothing written, and no reason given: a full disk
      break;
    }
  }
  if (written) *written = done;
  return err;
}

int write_all(int fd, std::string_view bytes) { return write_all(fd, std::vector<std::string_view>{bytes}); }

void sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failWith("cannot open folder", folder, errno);
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) failWith("cannot sync folder", folder, err);
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failWith("cannot open", path, errno);
  }
  // Hook scripts and state files are small: one copy out of the stack buffer, no
  // zero-filled heap block faulted in for them.
  char buffer[kReadStackBuffer];
  size_t used = readInto(fd, buffer, sizeof buffer, path);
  std::string text(buffer, used);
  if (used == sizeof buffer) {
    // A larger file: room for the rest at once when its size is known (one byte more,
    // to see the end in the same read), else room growing by half each time.
    struct stat st;
    size_t known = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    size_t room = known > used ? known - used + 1 : used / 2;
    for (;;) {
      text.resize(used + room);
      size_t n = readInto(fd, text.data() + used, room, path);
      used += n;
      if (n < room) break;
      room = used / 2;
    }
    text.resize(used);
  }
  ::close(fd);
  return text;
}

std::string read_file_text(const std::string& path) {
  if (auto text = read_file_if_exists(path)) return std::move(*text);
  failWith("cannot open", path, ENOENT);
}

void replace_file_via_temp(const std::string& target, const std::string& directory, std::string_view bytes) {
  std::string tempPath;
  int fd = -1;
  for (long n = static_cast<long>(getpid());; ++n) {
    tempPath = inFolder(directory, "temp-file" + std::to_string(n) + ".tmp");
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) failWith("cannot create", tempPath, errno);
  }

  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    failWith("cannot write", tempPath, err);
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

void write_file_via_temp(const std::string& target, const std::string& directory, const std::string& text) {
  replace_file_via_temp(target, directory, text + "\n");
}

}  // namespace Qel
