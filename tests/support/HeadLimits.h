// HeadLimits: message heads that try the readers' limits (kMaxHeaderLine for one line,
// kMaxHead for a whole head), each just at and just past its limit, for the reader
// tests of every area (browser requests, upstream, TLS and worker replies).
#pragma once

#include <string>
#include <vector>

namespace QelTest {

struct HeadLimitCase {
  const char* name;
  std::string head;     // first line, header lines, the empty line
  std::string failure;  // "" when the head must read; else the limit's text
};

// The four cases for heads that start with `firstLine` and end with `lastHeader`
// before the empty line (both with their CRLF, e.g. "HTTP/1.1 200 OK\r\n" and
// "Content-Length: 2\r\n"): a header line of exactly kMaxHeaderLine bytes and one byte
// more ("Header line longer than 65536 bytes"), a head of exactly kMaxHead bytes and
// one byte more ("Head longer than 1048576 bytes").
std::vector<HeadLimitCase> headLimitCases(const std::string& firstLine, const std::string& lastHeader);

}  // namespace QelTest
