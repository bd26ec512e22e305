#include "Qel/Printed.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace Qel {

namespace {

// ASCII names of the control characters that have no letter escape (index = code).
constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",   "v",   "f",  "r",  "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The printed form of each byte inside a text: itself (len 1), or its escape.
struct ByteForm {
  unsigned char len;
  char text[4];
};
constexpr std::array<ByteForm, 256> kByteForms = [] {
  std::array<ByteForm, 256> t{};
  for (int c = 0; c < 256; ++c) {
    ByteForm& f = t[c];
    auto put = [&f](const char* s) {
      f.text[0] = '\\';
      f.len = 1;
      while (*s) f.text[f.len++] = *s++;
    };
    if (c == '"' || c == '\\') {
      f.text[0] = '\\';
      f.text[1] = static_cast<char>(c);
      f.len = 2;
    } else if (c < 32) {
      put(kControlNames[c]);
    } else if (c == 127) {
      put("DEL");
    } else if (c >= 128) {
      const char digits[4] = {static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                              static_cast<char>('0' + c % 10), 0};
      put(digits);
    } else {
      f.text[0] = static_cast<char>(c);
      f.len = 1;
    }
  }
  return t;
}();

constexpr std::array<unsigned char, 256> kByteLengths = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kByteForms[c].len;
  return t;
}();

// An escape that the next byte would otherwise extend takes "\&" after it: a number
// followed by a digit, "\SO" followed by "H" (it would read as "\SOH"). Both tables
// are bit sets so that the test has no branch: bit 1 numbers and digits, bit 2 SO and H.
constexpr std::array<unsigned char, 256> kExtendable = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 128; c < 256; ++c) t[c] = 1;
  t[14] = 2;
  return t;
}();
constexpr std::array<unsigned char, 256> kExtending = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  t['H'] = 2;
  return t;
}();

// The first byte at or after `from` that needs an escape (below 0x20, 0x7f and above,
// '"', '\\'), or n. Eight bytes at a time: each test below flags its lowest matching
// byte exactly, so the lowest flag of all is the first such byte.
inline size_t findSpecial(const unsigned char* s, size_t from, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k7f = 0x7f7f7f7f7f7f7f7fULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    for (; from + 8 <= n; from += 8) {
      uint64_t x;
      std::memcpy(&x, s + from, 8);
      const uint64_t control = (x - k01 * 0x20) & ~x;
      const uint64_t high = x | ((x & k7f) + k01);
      const uint64_t q = x ^ (k01 * '"');
      const uint64_t b = x ^ (k01 * '\\');
      const uint64_t hit = (control | high | ((q - k01) & ~q) | ((b - k01) & ~b)) & k80;
      if (hit) return from + std::countr_zero(hit) / 8;
    }
  }
  while (from < n && kByteLengths[s[from]] == 1) ++from;
  return from;
}

}  // namespace

void showsPrec(std::string& out, int, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The printed bytes gather on the stack and go to `out` in chunks: one append for a
  // short text, and escapes are stored without a call each.
  char local[1024];
  char* w = local;
  char* const limit = local + sizeof local - 8;  // beyond it: room for one escape and "\&"
  *w++ = '"';
  size_t i = 0;
  for (;;) {
    const size_t j = findSpecial(s, i, n);
    const ptrdiff_t run = static_cast<ptrdiff_t>(j - i);
    if (limit - w < run) {  // negative once an escape went past `limit`
      out.append(local, w - local);
      w = local;
      if (limit - w < run) {
        out.append(text.data() + i, run);
      } else {
        std::memcpy(w, s + i, run);
        w += run;
      }
    } else {
      std::memcpy(w, s + i, run);
      w += run;
    }
    if (j >= n) break;
    const ByteForm& f = kByteForms[s[j]];
    std::memcpy(w, f.text, 4);  // `limit` leaves room; only `len` bytes count
    w += f.len;
    if (j + 1 < n && (kExtendable[s[j]] & kExtending[s[j + 1]])) {
      w[0] = '\\';
      w[1] = '&';
      w += 2;
    }
    i = j + 1;
  }
  *w++ = '"';
  out.append(local, w - local);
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

// A microsecond count as whole days and the microseconds into the last day.
struct DayTime {
  int64_t days;
  int64_t micros;  // 0 <= micros < kMicrosPerDay
};

DayTime splitDays(int64_t micros) {
  DayTime t{micros / kMicrosPerDay, micros % kMicrosPerDay};
  if (t.micros < 0) {
    t.micros += kMicrosPerDay;
    --t.days;
  }
  return t;
}

// "YYYY-MM-DD HH:MM:SS[.f]" of a wall-clock time.
void appendDateTime(std::string& out, DayTime t) {
  const Civil c = civilFromDays(t.days);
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
  const int64_t secs = t.micros / kMicrosPerSecond;
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
  appendFraction(out, t.micros % kMicrosPerSecond);
}

}  // namespace

void showsPrec(std::string& out, int, const UtcTime& t) {
  appendDateTime(out, splitDays(t.micros));
  out += " UTC";
}

void showsPrec(std::string& out, int, const ZonedTime& t) {
  // The local time may lie beyond the int64 range of the instant, so the offset is
  // added to the time of day and only the day count carries over.
  DayTime local = splitDays(t.utc.micros);
  const DayTime shift = splitDays(int64_t{t.offsetSeconds} * kMicrosPerSecond);
  local.days += shift.days;
  local.micros += shift.micros;
  if (local.micros >= kMicrosPerDay) {
    local.micros -= kMicrosPerDay;
    ++local.days;
  }
  appendDateTime(out, local);
  out += ' ';
  if (!t.abbreviation.empty()) {
    out += t.abbreviation;
    return;
  }
  int64_t minutes = t.offsetSeconds / 60;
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

void showsPrec(std::string& out, int prec, const InternalError& e) { out += e.printed(prec > 10); }

void showsPrec(std::string& out, int, const ConnectionException& e) { out += e.printed(); }

// ---------------------------------------------------------------------------------
// Reader.

namespace {

bool isSpace(char c) { return PrintedParser::isSpace(c); }

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '\'';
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

// Writes the bytes of a code point: one byte up to 255 (texts are bytes), UTF-8 above.
char* putCodePoint(char* w, uint32_t cp) {
  if (cp < 0x100) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

constexpr uint32_t kMaxCodePoint = 1114111;

struct EscapeName {
  const char* name;
  unsigned char code;
};
// Longest first, so that "\SOH" is SOH and not SO followed by H.
constexpr EscapeName kEscapeNames[] = {
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},   {"ACK", 6},
    {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20},  {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26}, {"ESC", 27}, {"DEL", 127}, {"BS", 8},
    {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},  {"SO", 14},   {"SI", 15},
    {"EM", 25},  {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32}};

}  // namespace

bool PrintedParser::consumeWord(std::string_view word) {
  skipSpace();
  if (text_.substr(pos_, word.size()) != word) return false;
  const size_t end = pos_ + word.size();
  if (end < text_.size() && isIdentChar(text_[end])) return false;  // "Justice" is no "Just"
  pos_ = end;
  return true;
}

namespace {

// The byte of a one-letter escape such as \n, or -1.
int letterEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
    case '"':
    case '\'':
      return c;
    default:
      return -1;
  }
}

// One escape after the backslash at `i`: writes its bytes at `w` (never more than the
// escape's own length) and moves `i` behind it.
bool readEscape(std::string_view s, size_t& i, char*& w) {
  ++i;  // the backslash
  if (i >= s.size()) return false;
  const char c = s[i];
  if (isDigit(c)) {  // the common case: a byte above 127 written in decimal
    uint32_t v = 0;
    while (i < s.size() && isDigit(s[i])) {
      v = v * 10 + (s[i] - '0');
      if (v > kMaxCodePoint) return false;
      ++i;
    }
    w = putCodePoint(w, v);
    return true;
  }
  if (const int letter = letterEscape(c); letter >= 0) {
    *w++ = static_cast<char>(letter);
    ++i;
    return true;
  }
  if (c == '&') {  // the empty escape
    ++i;
    return true;
  }
  if (c == '^') {  // \^@ to \^_
    if (i + 1 >= s.size() || s[i + 1] < '@' || s[i + 1] > '_') return false;
    *w++ = static_cast<char>(s[i + 1] - '@');
    i += 2;
    return true;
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
    w = putCodePoint(w, v);
    return true;
  }
  if (base != 10) return false;
  for (const auto& e : kEscapeNames) {
    const size_t len = std::strlen(e.name);
    if (s.substr(i, len) == e.name) {
      *w++ = static_cast<char>(e.code);
      i += len;
      return true;
    }
  }
  return false;
}

// The first '"' or '\\' at or after `from`, or s.size(). Eight bytes at a time: the
// lowest flagged byte of each zero-byte test is exact, so the lowest of both is too.
inline size_t findQuoteOrBackslash(std::string_view s, size_t from) {
  const char* const p = s.data();
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    for (; from + 8 <= n; from += 8) {
      uint64_t x;
      std::memcpy(&x, p + from, 8);
      const uint64_t q = x ^ (k01 * '"');
      const uint64_t b = x ^ (k01 * '\\');
      const uint64_t hit = (((q - k01) & ~q) | ((b - k01) & ~b)) & k80;
      if (hit) return from + std::countr_zero(hit) / 8;
    }
  }
  while (from < n && p[from] != '"' && p[from] != '\\') ++from;
  return from;
}

bool readBareText(PrintedParser& p, std::string& out) {
  if (!p.consume('"')) return false;
  const std::string_view s = p.text();
  const char* const base = s.data();
  size_t i = p.pos();
  size_t j = findQuoteOrBackslash(s, i);
  if (j >= s.size()) return false;
  if (s[j] == '"') {  // no escape: the bytes as they stand
    out.assign(base + i, j - i);
    p.setPos(j + 1);
    return true;
  }
  // Decoded bytes gather on the stack and go to `out` in chunks, so a short text
  // allocates only what it finally holds.
  char local[256];
  size_t used = 0;
  bool spilled = false;
  auto flush = [&] {
    if (!spilled) out.clear();
    out.append(local, used);
    used = 0;
    spilled = true;
  };
  for (;;) {
    // The plain bytes [i, j).
    const size_t run = j - i;
    if (used + run > sizeof local) {
      flush();
      out.append(base + i, run);
    } else {
      std::memcpy(local + used, base + i, run);
      used += run;
    }
    if (j >= s.size()) return false;  // no closing quote
    if (s[j] == '"') break;
    if (used + 4 > sizeof local) flush();  // an escape yields at most 4 bytes
    char* w = local + used;
    i = j;
    if (!readEscape(s, i, w)) return false;
    used = w - local;
    j = findQuoteOrBackslash(s, i);
  }
  if (spilled)
    out.append(local, used);
  else
    out.assign(local, used);
  p.setPos(j + 1);
  return true;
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
  if (i < s.size() && (isIdentChar(s[i]) || (s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1])))) return false;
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
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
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
  // Nine digits of year keep the seconds well inside int64; the microseconds need not
  // be, and a time beyond their range does not read.
  const int64_t days = daysFromCivil(year, month, day);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  const __int128 micros = static_cast<__int128>(secs) * kMicrosPerSecond + fraction;
  if (micros < std::numeric_limits<int64_t>::min() || micros > std::numeric_limits<int64_t>::max()) return false;
  out.micros = static_cast<int64_t>(micros);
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
  return Fallible<int64_t>::failure("read_e error: for type Maybe Integer: " +
                                    show(std::pair<std::string_view, std::optional<int64_t>>(text, std::nullopt)));
}

}  // namespace Qel
