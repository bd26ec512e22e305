/*
 * Moves bytes through descriptors and the bzip2 library in bounded pieces. The reading and
 * compressing side is pulled: each next() fills one chunk, and the compressor calls its source
 * only when the library has used up the previous input. The decompressing side is pushed: feed()
 * hands output to a sink as it appears, and finish() must follow the last feed() to prove that the
 * stream was complete.
 */
#include "LogParser/Bzip2Stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Qel/Files.h"
#include "Qel/UtilTypes.h"

namespace LogParser {

void raiseFileError(const std::string& path, const std::string& what, int err) {
  throw Qel::SystemError(path + ": " + what + ": " + std::strerror(err));
}

// ---------------------------------------------------------------------------------
// Descriptors and files.

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// release() empties the object before the result is known, so the destructor cannot close the same
// number again after another thread has been given it.
void UniqueFd::close(const std::string& path) {
  // Linux releases the descriptor even when close reports an error: never retry.
  if (fd_ >= 0 && ::close(release()) != 0) raiseFileError(path, "close", errno);
}

UniqueFd openFile(const std::string& path, int flags) {
  int fd;
  // A signal can interrupt open before it succeeds, so EINTR means try again. O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raiseFileError(path, "openFile", errno);
  return UniqueFd(fd);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (int err = Qel::write_all(fd, bytes)) raiseFileError(path, "write", err);
}

void syncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) raiseFileError(path, "fsync", errno);
}

ChunkReader::ChunkReader(const std::string& path, size_t chunkBytes)
    : path_(path), chunkBytes_(chunkBytes), fd_(openFile(path, O_RDONLY)) {}

// read may give less than asked, so the loop gathers until the chunk is full or the file ends.
// With chunks of 32760, a 70000-byte file gives 32760, 32760 and 4480 bytes. When the size is an
// exact multiple, the end shows only on the following call, which reads nothing.
std::optional<std::string> ChunkReader::next() {
  if (ended_) return std::nullopt;
  std::string chunk(chunkBytes_, '\0');
  size_t got = 0;
  while (got < chunkBytes_) {
    ssize_t n = ::read(fd_.get(), chunk.data() + got, chunkBytes_ - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseFileError(path_, "read", errno);
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::nullopt;
  chunk.resize(got);
  return chunk;
}

// ---------------------------------------------------------------------------------
// bzip2.

namespace {

std::string bzipReason(int rc) {
  switch (rc) {
    case BZ_MEM_ERROR:
      return "out of memory";
    case BZ_DATA_ERROR:
      return "the compressed data is damaged";
    case BZ_DATA_ERROR_MAGIC:
      return "the data is not bzip2 data";
    case BZ_CONFIG_ERROR:
      return "the library is misconfigured";
    case BZ_PARAM_ERROR:
      return "bad parameters";
    case BZ_SEQUENCE_ERROR:
      return "calls out of sequence";
    default:
      return "error " + std::to_string(rc);
  }
}

}  // namespace

// stream_ starts zeroed, which tells bzip2 to use its default allocator.
Bzip2Compressor::Bzip2Compressor(ChunkSource input) : input_(std::move(input)) {
  // Block size 9, no diagnostics, work factor 0 (the library's default, 30).
  int rc = BZ2_bzCompressInit(&stream_, 9, 0, 0);
  if (rc != BZ_OK) throw Qel::SystemError("bzip2: " + bzipReason(rc));
}

Bzip2Compressor::~Bzip2Compressor() { BZ2_bzCompressEnd(&stream_); }

std::optional<std::string> Bzip2Compressor::next() {
  if (done_) return std::nullopt;
  std::string out(kCompressedChunkBytes, '\0');
  // The output buffer is new on each call, but unread input stays in pending_ and carries over
  // from the last one.
  stream_.next_out = out.data();
  stream_.avail_out = static_cast<unsigned>(out.size());
  while (stream_.avail_out > 0 && !done_) {
    // pending_ may be replaced only once avail_in is 0, because next_in points into it.
    if (stream_.avail_in == 0 && !inputEnded_) {
      std::optional<std::string> chunk = input_();
      if (!chunk) {
        inputEnded_ = true;
      } else {
        // BZ_RUN without input makes no progress, which the library reports as BZ_PARAM_ERROR, so
        // an empty chunk is skipped.
        if (chunk->empty()) continue;
        pending_ = std::move(*chunk);
        stream_.next_in = pending_.data();
        stream_.avail_in = static_cast<unsigned>(pending_.size());
      }
    }
    // Once finishing has begun, bzip2 accepts only BZ_FINISH until BZ_STREAM_END; inputEnded_
    // never goes back to false, so this holds across calls too.
    int rc = BZ2_bzCompress(&stream_, inputEnded_ ? BZ_FINISH : BZ_RUN);
    if (rc == BZ_STREAM_END) {
      done_ = true;
    } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      throw Qel::SystemError("bzip2: " + bzipReason(rc));
    }
  }
  out.resize(out.size() - stream_.avail_out);
  if (out.empty()) return std::nullopt;  // the stream ended on a chunk boundary
  return out;
}

Bzip2Decompressor::Bzip2Decompressor(std::string label)
    : label_(std::move(label)), buffer_(kFileChunkBytes, '\0') {
  // No diagnostics; small = 0 picks the normal-memory algorithm.
  int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (rc != BZ_OK) fail(bzipReason(rc));
}

Bzip2Decompressor::~Bzip2Decompressor() { BZ2_bzDecompressEnd(&stream_); }

void Bzip2Decompressor::fail(const std::string& reason) const {
  throw Qel::SystemError(label_ + ": bzip2: " + reason);
}

// The sink may already have received output when damage is found, so the result counts as whole
// only after finish() returns.
void Bzip2Decompressor::feed(std::string_view compressed, const ChunkSink& out) {
  if (compressed.empty()) return;
  if (ended_) fail("data after the end of the compressed stream");
  // The library's field is not const, but decompression only reads the input.
  stream_.next_in = const_cast<char*>(compressed.data());
  stream_.avail_in = static_cast<unsigned>(compressed.size());
  // Go on while input is left, or while the output buffer filled up (more may wait).
  do {
    // The buffer is reused on every pass, so the view given to the sink is valid only during that
    // call.
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<unsigned>(buffer_.size());
    int rc = BZ2_bzDecompress(&stream_);
    size_t made = buffer_.size() - stream_.avail_out;
    if (rc != BZ_OK && rc != BZ_STREAM_END) fail(bzipReason(rc));
    if (made > 0) out(std::string_view(buffer_.data(), made));
    if (rc == BZ_STREAM_END) {
      ended_ = true;
      // A second bzip2 stream appended to the first is refused here as well.
      if (stream_.avail_in > 0) fail("data after the end of the compressed stream");
      return;
    }
  } while (stream_.avail_in > 0 || stream_.avail_out == 0);
}

// A truncated stream raises nothing in feed(), since the library just waits for more input; only
// the missing end mark shows it.
void Bzip2Decompressor::finish() {
  if (!ended_) fail("the compressed data ends before the end of the stream");
}

}  // namespace LogParser
