/*
 * Builds heads of an exact byte size by padding them with filler header lines, and pairs each with
 * the error text a reader must give, empty where it must accept.
 */
#include "HeadLimits.h"

#include "Qel/HttpLowlevel.h"

namespace QelTest {

namespace {

// One header line of exactly `length` bytes with its CRLF (at least 12).
std::string headerLine(size_t length) { return "X-Fill: " + std::string(length - 10, 'a') + "\r\n"; }

// Header lines of exactly `total` bytes together, none longer than 60000.
std::string fillerLines(size_t total) {
  std::string out;
  while (total > 0) {
    // Taking 40000 only above 60000 leaves over 20000, so the last line never drops below
    // headerLine's minimum: 60001 splits into 40000 and 20001.
    size_t line = total > 60000 ? 40000 : total;
    out += headerLine(line);
    total -= line;
  }
  return out;
}

std::string headOfTotal(const std::string& firstLine, const std::string& lastHeader, size_t total) {
  // The 2 counts the empty line's CRLF; a total below this sum would wrap the unsigned
  // subtraction.
  size_t fixed = firstLine.size() + lastHeader.size() + 2;
  return firstLine + fillerLines(total - fixed) + lastHeader + "\r\n";
}

}  // namespace

std::vector<HeadLimitCase> headLimitCases(const std::string& firstLine, const std::string& lastHeader) {
  const std::string lineTooLong = "Header line longer than " + std::to_string(Qel::kMaxHeaderLine) + " bytes";
  const std::string headTooLong = "Head longer than " + std::to_string(Qel::kMaxHead) + " bytes";
  return {
      {"LineAtLimit", firstLine + headerLine(Qel::kMaxHeaderLine) + lastHeader + "\r\n", ""},
      {"LineOverLimit", firstLine + headerLine(Qel::kMaxHeaderLine + 1) + lastHeader + "\r\n", lineTooLong},
      {"HeadAtLimit", headOfTotal(firstLine, lastHeader, Qel::kMaxHead), ""},
      {"HeadOverLimit", headOfTotal(firstLine, lastHeader, Qel::kMaxHead + 1), headTooLong},
  };
}

}  // namespace QelTest
