// FileEvents: what the system saw done to the files of one folder, from inotify: how
// often each file was opened (for reading too), written and closed after writing,
// counted per name from the moment of construction. Tests count the system calls a step made on its files
// this way, whatever else the process (or a sanitizer's runtime) writes meanwhile.
//
// Thread contract: one thread uses an object. `counts` reads the events that have
// arrived so far without waiting; each event counts once.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

namespace QelTest {

class FileEvents {
 public:
  struct Counts {
    int opens = 0, writes = 0, closes = 0;
    bool operator==(const Counts&) const = default;
  };

  explicit FileEvents(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("cannot watch " + folder);
  }
  ~FileEvents() { ::close(fd_); }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // By file name, everything seen since construction.
  const std::map<std::string, Counts>& counts() {
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        Counts& c = counts_[e->len > 0 ? std::string(e->name) : std::string()];
        if (e->mask & IN_OPEN) ++c.opens;
        if (e->mask & IN_MODIFY) ++c.writes;
        if (e->mask & IN_CLOSE_WRITE) ++c.closes;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return counts_;
  }

 private:
  int fd_ = -1;
  std::map<std::string, Counts> counts_;
};

}  // namespace QelTest
