// ScriptedConn: an in-memory ConnFunctionsBundle for tests. Reads come from a script
// of input chunks (each chunk one "arrival", so tests can cut lines and bodies where
// they like); writes are recorded. Behaves like the plain stream: short reads at the
// end, EndOfData from connGetLine at the end, LineTooLong past a line's limit,
// BodyTooLong past the contents' limit.
// Single-threaded use only.
#pragma once

#include <string>
#include <vector>

#include "Qel/HttpLowlevel.h"

namespace QelTest {

class ScriptedConn : public Qel::ConnFunctionsBundle {
 public:
  ScriptedConn() = default;
  explicit ScriptedConn(std::string input) { feed(std::move(input)); }
  // Appends one chunk of input.
  void feed(std::string chunk);

  std::string connReadBlock(int64_t n) override;
  std::string connGetLine(size_t limit) override;
  void connWriteBlock(std::string_view bytes) override;
  void connFlush() override;
  std::string connGetContents(size_t limit) override;

  // Everything flushed so far, and the count of flushes.
  const std::string& written() const { return flushed_; }
  int flushes() const { return flushes_; }
  // Input not yet consumed.
  std::string remaining() const;
  // Read operations called so far.
  int reads() const { return reads_; }

 private:
  std::vector<std::string> chunks_;
  size_t chunk_ = 0, pos_ = 0;
  std::string pending_, flushed_;
  int flushes_ = 0, reads_ = 0;
};

}  // namespace QelTest
