// SocketFeeder: the far end of a socket pair, in a thread of its own, for reader tests
// over a real socket: it sends `head`, then `block` over and over until `blockBytes`
// of it have gone (none by default), then ends its sending side and reads on until the
// reader closes. A reader that stops early and closes ends the sending too.
//
// Thread contract: made and destroyed in the test's thread; the destructor waits for
// the feeding thread, so the reader's end must be closed first (by the stream that
// took `fd()`).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace QelTest {

class SocketFeeder {
 public:
  explicit SocketFeeder(std::string head, std::string block = "", size_t blockBytes = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    ours_ = fds[0];
    thread_ = std::thread([peer = fds[1], head = std::move(head), block = std::move(block), blockBytes] {
      bool open = sendAll(peer, head);
      for (size_t sent = 0; open && !block.empty() && sent < blockBytes; sent += block.size())
        open = sendAll(peer, block);
      ::shutdown(peer, SHUT_WR);
      char sink[4096];
      while (::recv(peer, sink, sizeof sink, 0) > 0) {
      }
      ::close(peer);
    });
  }
  ~SocketFeeder() { thread_.join(); }
  SocketFeeder(const SocketFeeder&) = delete;
  SocketFeeder& operator=(const SocketFeeder&) = delete;

  int fd() const { return ours_; }  // the reader's end; ownership goes to whoever takes it

 private:
  static bool sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }

  int ours_ = -1;
  std::thread thread_;
};

}  // namespace QelTest
