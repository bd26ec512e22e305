// LogParser/Bzip2Stream: the byte streams under the log list page's report driver and
// the archiver: files read in fixed chunks, whole writes to a descriptor, and bzip2
// compression and decompression of one stream that never holds its input or output
// whole. The compressor uses block size 9 (900 k), the library's default work factor
// and no diagnostic output; the decompressor the library's normal-memory algorithm.
//
// Thread contract: every object belongs to the thread that made it; nothing is shared,
// nothing takes a lock, nothing prints. Failures raise Qel::SystemError naming the
// file (or the stream's label) and the reason.
//
// Lifetimes: a `UniqueFd` closes its descriptor when it goes (errors then ignored; call
// `close()` where a late write error matters). A compressor or decompressor frees its
// library state when it goes, whether or not its stream was finished.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace LogParser {

constexpr size_t kCompressedChunkBytes = 16376;  // most the compressor hands on at once
constexpr size_t kFileChunkBytes = 32760;        // files are read in pieces of this size

// A sequence of byte chunks made on demand: each call gives the next one, or nothing
// once the data has ended.
using ChunkSource = std::function<std::optional<std::string>()>;
// Takes one piece of a stream, in order.
using ChunkSink = std::function<void(std::string_view)>;

// Raises SystemError "<path>: <what>: <strerror(err)>".
[[noreturn]] void raiseFileError(const std::string& path, const std::string& what, int err);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; a failure (a write the kernel could not complete) raises for `path`.
  void close(const std::string& path);

 private:
  int fd_ = -1;  // owned
};

// Opens `path` with the open(2) flags (mode 0666 when creating); raises on failure.
UniqueFd openFile(const std::string& path, int flags);
// Writes all of `bytes` to `fd` (Qel::write_all); raises for `path`.
void writeAll(int fd, std::string_view bytes, const std::string& path);
// fsync(2) of the file at `path`; raises on failure. (A folder: sync_folder_of in
// Qel/Files.h.)
void syncFd(int fd, const std::string& path);

// Reads a file front to back in chunks of `chunkBytes`; every chunk but the last is
// full. The file is opened by the constructor and stays open until the reader goes.
class ChunkReader {
 public:
  explicit ChunkReader(const std::string& path, size_t chunkBytes = kFileChunkBytes);
  std::optional<std::string> next();

 private:
  std::string path_;
  size_t chunkBytes_;
  UniqueFd fd_;
  bool ended_ = false;
};

// Compresses what `input` yields into one bzip2 stream, pulling input only as output
// is asked for. `next()` gives the stream in chunks of kCompressedChunkBytes (the last
// one shorter), then nothing.
class Bzip2Compressor {
 public:
  explicit Bzip2Compressor(ChunkSource input);
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  std::optional<std::string> next();

 private:
  ChunkSource input_;
  bz_stream stream_{};
  std::string pending_;  // the input chunk the library is reading from
  bool inputEnded_ = false;
  bool done_ = false;
};

// Decompresses one bzip2 stream fed in pieces; the output goes to the sink as it comes.
// Damaged data, data after the end of the stream, and (at `finish`) a stream that
// stopped short raise SystemError "<label>: bzip2: <reason>".
class Bzip2Decompressor {
 public:
  explicit Bzip2Decompressor(std::string label);
  ~Bzip2Decompressor();
  Bzip2Decompressor(const Bzip2Decompressor&) = delete;
  Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

  void feed(std::string_view compressed, const ChunkSink& out);
  void finish();

 private:
  [[noreturn]] void fail(const std::string& reason) const;

  std::string label_;
  bz_stream stream_{};
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace LogParser
