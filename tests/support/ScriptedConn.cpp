/*
 * Plays a connection from memory: fed chunks are the input, which the read methods consume through
 * one shared position, and written bytes wait in pending_ until a flush moves them to flushed_.
 * The position is a chunk index and an offset in that chunk; a read that uses up a chunk moves on
 * to offset 0 of the next.
 */
#include "ScriptedConn.h"

#include <algorithm>

namespace QelTest {

// Empty chunks are dropped, so an index below the chunk count means at least one byte is left;
// connGetLine's end-of-file test relies on that.
void ScriptedConn::feed(std::string chunk) {
  if (!chunk.empty()) chunks_.push_back(std::move(chunk));
}

std::string ScriptedConn::remaining() const {
  std::string out;
  for (size_t i = chunk_; i < chunks_.size(); ++i) out += i == chunk_ ? chunks_[i].substr(pos_) : chunks_[i];
  return out;
}

std::string ScriptedConn::connReadBlock(int64_t n) {
  ++reads_;
  if (n < 0) throw Qel::SystemError("connReadBlock: negative count " + std::to_string(n));
  std::string out;
  uint64_t need = uint64_t(n);
  while (need > 0 && chunk_ < chunks_.size()) {
    const std::string& c = chunks_[chunk_];
    size_t take = size_t(std::min<uint64_t>(need, c.size() - pos_));
    out.append(c, pos_, take);
    pos_ += take;
    need -= take;
    if (pos_ == c.size()) ++chunk_, pos_ = 0;
  }
  return out;
}

std::string ScriptedConn::connGetLine(size_t limit) {
  ++reads_;
  if (limit == 0) throw Qel::LineTooLong("line longer than 0 bytes");
  if (chunk_ >= chunks_.size()) throw Qel::EndOfData("connGetLine: end of file");
  std::string out;
  while (chunk_ < chunks_.size()) {
    const std::string& c = chunks_[chunk_];
    size_t nl = c.find('\n', pos_);
    size_t end = nl == std::string::npos ? c.size() : nl + 1;
    // The limit counts the newline: with limit 4, "abc\n" is returned whole, while "abcd\n" is cut
    // after "abcd" and throws, with those 4 bytes consumed.
    end = std::min(end, pos_ + (limit - out.size()));
    bool lineEnds = nl != std::string::npos && end == nl + 1;
    out.append(c, pos_, end - pos_);
    pos_ = end;
    if (pos_ == c.size()) ++chunk_, pos_ = 0;
    if (lineEnds) return out;
    if (out.size() >= limit) throw Qel::LineTooLong("line longer than " + std::to_string(limit) + " bytes");
  }
  // Input that ends without a newline still gives a line, with one added.
  return out + "\n";
}

void ScriptedConn::connWriteBlock(std::string_view bytes) { pending_.append(bytes); }

void ScriptedConn::connFlush() {
  flushed_ += pending_;
  pending_.clear();
  ++flushes_;
}

std::string ScriptedConn::connGetContents(size_t limit) {
  ++reads_;
  std::string out = remaining();
  if (out.size() > limit) throw Qel::BodyTooLong("contents longer than " + std::to_string(limit) + " bytes");
  chunk_ = chunks_.size();
  pos_ = 0;
  return out;
}

}  // namespace QelTest
