#include "Qel/Printed.h"

#include <array>
#include <charconv>
#include <cstring>

namespace Qel {

namespace {

// ASCII names of the control characters that have no letter escape (index = code).
constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Bytes that stand for themselves inside a printed text.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void showsPrec(std::string& out, int, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool nextIsDigit = i + 1 < n && isDigit(s[i + 1]);
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (c == 127) {
      out += "DEL";
    } else if (c >= 128) {
      char buf[4];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int>(c));
      out.append(buf, r.ptr);
      // Without the empty escape the following digit would join the number.
      if (nextIsDigit) out += "\\&";
    } else {
      out += kControlNames[c];
      // "\SO" and "H" would read back as "\SOH".
      if (c == 14 && i + 1 < n && s[i + 1] == 'H') out += "\\&";
    }
    ++i;
  }
  out += '"';
}

void showsPrec(std::string& out, int prec, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  const bool paren = n < 0 && prec > 6;
  if (paren) out += '(';
  out.append(buf, r.ptr);
  if (paren) out += ')';
}

void showsPrec(std::string& out, int, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void showsPrec(std::string& out, int, bool b) { out += b ? "True" : "False"; }

void showsPrec(std::string& out, int, const Uri& uri) { out += uri.printed(); }

// ---------------------------------------------------------------------------------
// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian), exact for every
// int64 microsecond count without the C library's time_t and zone machinery.

namespace {

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

void appendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int len = static_cast<int>(r.ptr - buf); len < width; ++len) out += '0';
  out.append(buf, r.ptr);
}

// ".5", ".000001": the fraction of a second without trailing zeros; nothing when zero.
void appendFraction(std::string& out, int64_t micros) {
  if (micros == 0) return;
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  int len = 6;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, len);
}

// "YYYY-MM-DD HH:MM:SS[.f]" of a wall-clock microsecond count.
void appendDateTime(std::string& out, int64_t micros) {
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  if (c.year < 0) {
    out += '-';
    appendPadded(out, -c.year, 4);
  } else {
    appendPadded(out, c.year, 4);
  }
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += ' ';
  const int64_t secs = rest / kMicrosPerSecond;
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
  appendFraction(out, rest % kMicrosPerSecond);
}

}  // namespace

void showsPrec(std::string& out, int, const UtcTime& t) {
  appendDateTime(out, t.micros);
  out += " UTC";
}

void showsPrec(std::string& out, int, const ZonedTime& t) {
  appendDateTime(out, t.utc.micros + int64_t{t.offsetSeconds} * kMicrosPerSecond);
  out += ' ';
  if (!t.abbreviation.empty()) {
    out += t.abbreviation;
    return;
  }
  int minutes = t.offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  appendPadded(out, minutes % 60, 2);
}

void showsPrec(std::string& out, int, const Duration& d) {
  // Magnitude as unsigned, so the most negative count prints too.
  uint64_t mag = d.micros < 0 ? 0 - static_cast<uint64_t>(d.micros) : static_cast<uint64_t>(d.micros);
  if (d.micros < 0) out += '-';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mag / 1000000);
  out.append(buf, r.ptr);
  appendFraction(out, static_cast<int64_t>(mag % 1000000));
  out += 's';
}

void showsPrec(std::string& out, int prec, const InternalError& e) {
  out += e.printed(prec > 10);
}

void showsPrec(std::string& out, int, const ConnectionException& e) { out += e.printed(); }

// ---------------------------------------------------------------------------------
// Reader.

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' ||
         c == '\'';
}

int digitValue(char c, int base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  return v < base ? v : -1;
}

void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x100) {  // one byte: texts are bytes
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kMaxCodePoint = 1114111;

struct EscapeName {
  const char* name;
  unsigned char code;
};
// Longest first, so that "\SOH" is SOH and not SO followed by H.
constexpr EscapeName kEscapeNames[] = {
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},
    {"ACK", 6},  {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19},
    {"DC4", 20}, {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26},
    {"ESC", 27}, {"DEL", 127}, {"BS", 8},  {"HT", 9},   {"LF", 10},  {"VT", 11},
    {"FF", 12},  {"CR", 13},  {"SO", 14},  {"SI", 15},  {"EM", 25},  {"FS", 28},
    {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32}};

}  // namespace

void PrintedParser::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool PrintedParser::consume(char c) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool PrintedParser::consumeWord(std::string_view word) {
  skipSpace();
  if (text_.substr(pos_, word.size()) != word) return false;
  const size_t end = pos_ + word.size();
  if (end < text_.size() && isIdentChar(text_[end])) return false;  // "Justice" is no "Just"
  pos_ = end;
  return true;
}

namespace {

// One escape after the backslash at `i`; appends its bytes and moves `i` behind it.
bool readEscape(std::string_view s, size_t& i, std::string& out) {
  ++i;  // the backslash
  if (i >= s.size()) return false;
  const char c = s[i];
  switch (c) {
    case 'a': out += '\a'; ++i; return true;
    case 'b': out += '\b'; ++i; return true;
    case 'f': out += '\f'; ++i; return true;
    case 'n': out += '\n'; ++i; return true;
    case 'r': out += '\r'; ++i; return true;
    case 't': out += '\t'; ++i; return true;
    case 'v': out += '\v'; ++i; return true;
    case '\\': case '"': case '\'': out += c; ++i; return true;
    case '&': ++i; return true;
    case '^': {
      if (i + 1 >= s.size() || s[i + 1] < '@' || s[i + 1] > '_') return false;
      out += static_cast<char>(s[i + 1] - '@');
      i += 2;
      return true;
    }
    default: break;
  }
  if (isSpace(c)) {  // a gap: backslash, white space, backslash
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '\\') return false;
    ++i;
    return true;
  }
  int base = 10;
  if (c == 'o' || c == 'x') {
    base = c == 'o' ? 8 : 16;
    ++i;
  }
  if (i < s.size() && digitValue(s[i], base) >= 0) {
    uint32_t v = 0;
    int d;
    while (i < s.size() && (d = digitValue(s[i], base)) >= 0) {
      v = v * base + d;
      if (v > kMaxCodePoint) return false;
      ++i;
    }
    appendCodePoint(out, v);
    return true;
  }
  if (base != 10) return false;
  for (const auto& e : kEscapeNames) {
    const size_t len = std::strlen(e.name);
    if (s.substr(i, len) == e.name) {
      out += static_cast<char>(e.code);
      i += len;
      return true;
    }
  }
  return false;
}

bool readBareText(PrintedParser& p, std::string& out) {
  if (!p.consume('"')) return false;
  const std::string_view s = p.text();
  size_t i = p.pos();
  out.clear();
  for (;;) {
    // Copy the run up to the next quote or backslash in one go.
    size_t j = i;
    while (j < s.size() && s[j] != '"' && s[j] != '\\') ++j;
    out.append(s.data() + i, j - i);
    if (j >= s.size()) return false;  // no closing quote
    i = j;
    if (s[i] == '"') {
      p.setPos(i + 1);
      return true;
    }
    if (!readEscape(s, i, out)) return false;
  }
}

bool readBareInteger(PrintedParser& p, int64_t& out) {
  bool negative = false;
  if (p.consume('-')) {
    if (p.prec() > 6) return false;  // "Just -5" needs "Just (-5)"
    negative = true;
  }
  p.skipSpace();
  const std::string_view s = p.text();
  size_t i = p.pos();
  int base = 10;
  if (i + 2 < s.size() && s[i] == '0') {
    const char x = s[i + 1];
    if ((x == 'x' || x == 'X') && digitValue(s[i + 2], 16) >= 0) base = 16;
    if ((x == 'o' || x == 'O') && digitValue(s[i + 2], 8) >= 0) base = 8;
    if (base != 10) i += 2;
  }
  if (i >= s.size() || digitValue(s[i], base) < 0) return false;
  // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  int d;
  while (i < s.size() && (d = digitValue(s[i], base)) >= 0) {
    if (v > (limit - d) / base) return false;  // out of range
    v = v * base + d;
    ++i;
  }
  // "12.0", "1e3", "12abc" are no whole numbers.
  if (i < s.size() && (isIdentChar(s[i]) || (s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1]))))
    return false;
  p.setPos(i);
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Exactly `width` digits at s[i...].
bool readDigits(std::string_view s, size_t& i, int width, int& out) {
  if (i + width > s.size()) return false;
  int v = 0;
  for (int k = 0; k < width; ++k) {
    if (!isDigit(s[i + k])) return false;
    v = v * 10 + (s[i + k] - '0');
  }
  i += width;
  out = v;
  return true;
}

bool readBareUtcTime(PrintedParser& p, UtcTime& out) {
  p.skipSpace();
  const std::string_view s = p.text();
  size_t i = p.pos();
  bool negYear = false;
  if (i < s.size() && s[i] == '-') {
    negYear = true;
    ++i;
  }
  const size_t yearStart = i;
  int64_t year = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (i - yearStart >= 9) return false;
    year = year * 10 + (s[i] - '0');
    ++i;
  }
  if (i - yearStart < 4) return false;
  if (negYear) year = -year;
  int month, day, hour, minute, second;
  if (i >= s.size() || s[i++] != '-' || !readDigits(s, i, 2, month)) return false;
  if (i >= s.size() || s[i++] != '-' || !readDigits(s, i, 2, day)) return false;
  if (i >= s.size() || !isSpace(s[i])) return false;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (!readDigits(s, i, 2, hour)) return false;
  if (i >= s.size() || s[i++] != ':' || !readDigits(s, i, 2, minute)) return false;
  if (i >= s.size() || s[i++] != ':' || !readDigits(s, i, 2, second)) return false;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  int64_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (n < 6) fraction = fraction * 10 + (s[i] - '0');
      if (++n > 12) return false;  // finer than picoseconds
      ++i;
    }
    if (n == 0) return false;
    for (; n < 6; ++n) fraction *= 10;
  }
  if (i >= s.size() || !isSpace(s[i])) return false;
  while (i < s.size() && isSpace(s[i])) ++i;
  int64_t offsetMinutes = 0;
  if (s.substr(i, 3) == "UTC") {
    i += 3;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    ++i;
    int hh, mm;
    if (!readDigits(s, i, 2, hh) || !readDigits(s, i, 2, mm) || mm > 59) return false;
    offsetMinutes = (neg ? -1 : 1) * (hh * 60 + mm);
  } else {
    return false;
  }
  if (i < s.size() && isIdentChar(s[i])) return false;
  const int64_t days = daysFromCivil(year, month, day);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  out.micros = secs * kMicrosPerSecond + fraction;
  p.setPos(i);
  return true;
}

}  // namespace

bool readValue(PrintedParser& p, std::string& out) {
  return readParenthesised(p, [&] { return readBareText(p, out); });
}

bool readValue(PrintedParser& p, int64_t& out) {
  return readParenthesised(p, [&] { return readBareInteger(p, out); });
}

bool readValue(PrintedParser& p, bool& out) {
  return readParenthesised(p, [&] {
    if (p.consumeWord("True")) {
      out = true;
      return true;
    }
    if (p.consumeWord("False")) {
      out = false;
      return true;
    }
    return false;
  });
}

bool readValue(PrintedParser& p, UtcTime& out) {
  return readParenthesised(p, [&] { return readBareUtcTime(p, out); });
}

Fallible<int64_t> read_e(std::string_view text) {
  if (auto v = readMaybeAs<int64_t>(text)) return *v;
  return Fallible<int64_t>::failure(
      "read_e error: for type Maybe Integer: " +
      show(std::pair<std::string_view, std::optional<int64_t>>(text, std::nullopt)));
}

}  // namespace Qel
