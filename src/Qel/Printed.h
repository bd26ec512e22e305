// Qel/Printed: the one writer and the one reader of the printed form, the notation of
// every value the system stores as text (cache files, chat state files, the printed
// pageloads columns, files-downloaded.txt, error texts on the console).
//
//   text        "a\"b\\c\n\SOH\DEL\233\&1"   (bytes 128-255 as decimal escapes)
//   numbers     42, -5                        (int64_t; out of range does not read)
//   bool        True, False
//   lists       [1,2,3]                       (no blanks)
//   tuples      ("a",1)  ("a",1,Nothing)
//   optional    Nothing, Just 5, Just (-5), Just "x", Just (Just 1)
//   maps        fromList [("a","b")]          (key order; reading: the later key wins)
//   URL         its plain text, a user-info password as "..."
//   UtcTime     2026-12-21 10:05:22.5 UTC     (fraction without trailing zeros)
//   ZonedTime   2026-12-21 11:05:22.5 CET     (or +0100 without abbreviation)
//   Duration    1.5s
//   errors      their printed texts (UtilTypes.h)
//
// `show(v)` writes a value; `readMaybeAs<T>(text)` reads exactly one complete value
// (white space before it and between tokens allowed, redundant parentheses allowed,
// nothing after it).
//
// Other modules extend both sides with overloads of `showsPrec(std::string&, int, const
// T&)` and `readValue(PrintedParser&, T&)` declared in the namespace of their type, so
// that argument-dependent lookup finds them from the templates here.
//
// Thread contract: pure functions; any thread. A PrintedParser belongs to one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Qel/Time.h"
#include "Qel/Uri.h"
#include "Qel/UtilTypes.h"

namespace Qel {

// Precedence as in the classic notation: 0 at top level, 11 for an argument of a
// constructor such as Just (so Just (-5), Just (Just 1)).
constexpr int kArgPrec = 11;

// ---------------------------------------------------------------------------------
// Writers: append the printed form of a value to `out`.

void showsPrec(std::string& out, int prec, std::string_view text);  // a text (bytes)
inline void showsPrec(std::string& out, int prec, const std::string& text) {
  showsPrec(out, prec, std::string_view(text));
}
inline void showsPrec(std::string& out, int prec, const char* text) {
  showsPrec(out, prec, std::string_view(text));
}
void showsPrec(std::string& out, int prec, int64_t n);
void showsPrec(std::string& out, int prec, uint64_t n);
inline void showsPrec(std::string& out, int prec, int n) { showsPrec(out, prec, int64_t{n}); }
// Other integer types (size_t, unsigned, long long, ...); bool and chars are not numbers.
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, int> && !std::same_as<T, int64_t> &&
         !std::same_as<T, uint64_t>) void showsPrec(std::string& out, int prec, T n) {
  if constexpr (std::is_signed_v<T>)
    showsPrec(out, prec, static_cast<int64_t>(n));
  else
    showsPrec(out, prec, static_cast<uint64_t>(n));
}
void showsPrec(std::string& out, int prec, bool b);
void showsPrec(std::string& out, int prec, const Uri& uri);  // raises a failed Uri's error
void showsPrec(std::string& out, int prec, const UtcTime& t);
void showsPrec(std::string& out, int prec, const ZonedTime& t);
void showsPrec(std::string& out, int prec, const Duration& d);
void showsPrec(std::string& out, int prec, const InternalError& e);
void showsPrec(std::string& out, int prec, const ConnectionException& e);

template <class T>
void showsPrec(std::string& out, int prec, const Fallible<T>& v);  // raises its failure
template <class T>
void showsPrec(std::string& out, int prec, const std::optional<T>& v);
template <class T>
void showsPrec(std::string& out, int prec, const std::vector<T>& v);
template <class A, class B>
void showsPrec(std::string& out, int prec, const std::pair<A, B>& v);
template <class... Ts>
void showsPrec(std::string& out, int prec, const std::tuple<Ts...>& v);
template <class K, class V>
void showsPrec(std::string& out, int prec, const std::map<K, V>& v);

template <class T>
void showsPrec(std::string& out, int prec, const Fallible<T>& v) {
  showsPrec(out, prec, v.get());
}
template <class T>
void showsPrec(std::string& out, int prec, const std::optional<T>& v) {
  if (!v) {
    out += "Nothing";
    return;
  }
  if (prec > 10) out += '(';
  out += "Just ";
  showsPrec(out, kArgPrec, *v);
  if (prec > 10) out += ')';
}
template <class T>
void showsPrec(std::string& out, int, const std::vector<T>& v) {
  out += '[';
  bool first = true;
  for (const auto& x : v) {
    if (!first) out += ',';
    first = false;
    showsPrec(out, 0, x);
  }
  out += ']';
}
template <class A, class B>
void showsPrec(std::string& out, int, const std::pair<A, B>& v) {
  out += '(';
  showsPrec(out, 0, v.first);
  out += ',';
  showsPrec(out, 0, v.second);
  out += ')';
}
template <class... Ts>
void showsPrec(std::string& out, int, const std::tuple<Ts...>& v) {
  out += '(';
  bool first = true;
  std::apply([&](const auto&... xs) { ((out += (first ? "" : ","), first = false, showsPrec(out, 0, xs)), ...); },
             v);
  out += ')';
}
template <class K, class V>
void showsPrec(std::string& out, int prec, const std::map<K, V>& v) {
  if (prec > 10) out += '(';
  out += "fromList [";
  bool first = true;
  for (const auto& [k, x] : v) {
    if (!first) out += ',';
    first = false;
    out += '(';
    showsPrec(out, 0, k);
    out += ',';
    showsPrec(out, 0, x);
    out += ')';
  }
  out += ']';
  if (prec > 10) out += ')';
}

template <class T>
std::string show(const T& v) {
  std::string out;
  showsPrec(out, 0, v);
  return out;
}
inline std::string show(std::string_view text) {
  std::string out;
  showsPrec(out, 0, text);
  return out;
}

// ---------------------------------------------------------------------------------
// Readers. `PrintedParser` walks a text; each `readValue` overload reads one value of
// its type at the current position (white space and redundant parentheses first) and
// returns false, leaving the position unspecified, when the text there is not such a
// value. The parser does not own the text; it must outlive the parser.
//
// Every reader reads or refuses a text in time linear in its length: nothing is read
// twice and no reader backtracks further than a keyword. Redundant parentheses are
// what needs care. A run of "(" in front of a tuple holds the tuple's own "(" among
// redundant ones, and which it is shows only behind the first element: those its
// first element does not close again before the "," are outside the element. So a
// tuple reader takes the whole run, hands all of it but one to its first element
// (`giveOpenParens`), and takes back what that element left open. Trying each "(" of
// the run as the tuple's own instead would read the rest of the run again for each.

class PrintedParser {
 public:
  explicit PrintedParser(std::string_view text) : text_(text) {}
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  bool consume(char c) {  // skips white space first
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool consumeWord(std::string_view word);  // a keyword such as Just, fromList, True
  size_t pos() const { return pos_; }
  void setPos(size_t p) { pos_ = p; }
  std::string_view text() const { return text_; }
  // Precedence of the place the next value stands in: 0 at top level, inside brackets
  // and parentheses; kArgPrec for a constructor's argument. "Just 1" needs at most 10,
  // a negative number at most 6; otherwise they need parentheses.
  int prec() const { return prec_; }
  void setPrec(int prec) { prec_ = prec; }

  // "(" already read in front of the next value that the value may close as its own
  // redundant parentheses: a tuple reader gives them to its first element, whose
  // reader takes them at once (`readParenthesised`) and gives back those it left open.
  size_t takeOpenParens() { return std::exchange(openParens_, 0); }
  void giveOpenParens(size_t n) { openParens_ = n; }

  static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int prec_ = 0;
  size_t openParens_ = 0;
};

namespace printed_detail {

// After a value: closes as many of the `open` parentheses in front of it as follow
// (innermost first). Those beyond `given` were opened by the value's own reader and
// must all close here; the rest go back to the tuple reader that gave them.
inline bool closeParens(PrintedParser& p, size_t open, size_t given) {
  while (open > 0 && p.consume(')')) --open;
  if (open > given) return false;
  p.giveOpenParens(open);
  return true;
}

}  // namespace printed_detail

// Reads a value of a type that is not a tuple inside any redundant parentheses: takes
// the run of "(" in front of it, runs `bare` (a reader of the value itself, which
// never starts with "(") once, and closes them behind it. Iterative, so deep
// parentheses cost no stack. Every reader of a type that is not a tuple goes through
// here, so that the parentheses a tuple reader gives it are taken.
template <class F>
bool readParenthesised(PrintedParser& p, F&& bare) {
  const size_t given = p.takeOpenParens();
  size_t open = given;
  while (p.consume('(')) ++open;
  const int outerPrec = p.prec();
  if (open > 0) p.setPrec(0);  // inside parentheses anything may stand
  const bool ok = bare();
  p.setPrec(outerPrec);
  return ok && printed_detail::closeParens(p, open, given);
}

bool readValue(PrintedParser& p, std::string& out);
bool readValue(PrintedParser& p, int64_t& out);
bool readValue(PrintedParser& p, bool& out);
bool readValue(PrintedParser& p, UtcTime& out);
template <class T>
bool readValue(PrintedParser& p, std::optional<T>& out);
template <class T>
bool readValue(PrintedParser& p, std::vector<T>& out);
template <class A, class B>
bool readValue(PrintedParser& p, std::pair<A, B>& out);
template <class... Ts>
bool readValue(PrintedParser& p, std::tuple<Ts...>& out);
template <class K, class V>
bool readValue(PrintedParser& p, std::map<K, V>& out);

// Reads a value standing in a place of precedence `prec`, restoring the parser's own.
template <class T>
bool readValueAt(PrintedParser& p, int prec, T& out) {
  const int saved = p.prec();
  p.setPrec(prec);
  const bool ok = readValue(p, out);
  p.setPrec(saved);
  return ok;
}

// Reads a tuple inside any redundant parentheses: `first` is its first element, and
// `rest` reads what follows that element (the other elements and the closing ")").
template <class First, class Rest>
bool readTupleParenthesised(PrintedParser& p, First& first, Rest&& rest) {
  const size_t given = p.takeOpenParens();
  size_t open = given;
  while (p.consume('(')) ++open;
  if (open == 0) return false;  // the tuple's own "(" is missing
  p.giveOpenParens(open - 1);
  const bool firstOk = readValueAt(p, 0, first);
  const size_t outside = p.takeOpenParens();  // what the element left open
  return firstOk && rest() && printed_detail::closeParens(p, outside, given);
}

template <class T>
bool readValue(PrintedParser& p, std::optional<T>& out) {
  return readParenthesised(p, [&] {
    if (p.consumeWord("Nothing")) {
      out.reset();
      return true;
    }
    if (p.prec() > 10 || !p.consumeWord("Just")) return false;
    T v{};
    if (!readValueAt(p, kArgPrec, v)) return false;
    out = std::move(v);
    return true;
  });
}
template <class T>
bool readValue(PrintedParser& p, std::vector<T>& out) {
  return readParenthesised(p, [&] {
    if (!p.consume('[')) return false;
    out.clear();
    if (p.consume(']')) return true;
    out.reserve(4);  // most lists are short; saves the first regrowths
    do {
      if (!readValueAt(p, 0, out.emplace_back())) return false;
    } while (p.consume(','));
    return p.consume(']');
  });
}
template <class A, class B>
bool readValue(PrintedParser& p, std::pair<A, B>& out) {
  return readTupleParenthesised(p, out.first,
                                [&] { return p.consume(',') && readValueAt(p, 0, out.second) && p.consume(')'); });
}
template <class... Ts>
bool readValue(PrintedParser& p, std::tuple<Ts...>& out) {
  // With one element its own "(" could not be told from a redundant one.
  static_assert(sizeof...(Ts) >= 2, "tuples of the printed form have two elements or more");
  return readTupleParenthesised(p, std::get<0>(out), [&] {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return ((p.consume(',') && readValueAt(p, 0, std::get<I + 1>(out))) && ...) && p.consume(')');
    }
    (std::make_index_sequence<sizeof...(Ts) - 1>());
  });
}
template <class K, class V>
bool readValue(PrintedParser& p, std::map<K, V>& out) {
  return readParenthesised(p, [&] {
    if (p.prec() > 10 || !p.consumeWord("fromList")) return false;
    std::vector<std::pair<K, V>> items;
    if (!readValueAt(p, kArgPrec, items)) return false;
    out.clear();
    for (auto& [k, v] : items) out.insert_or_assign(std::move(k), std::move(v));  // later wins
    return true;
  });
}

template <class T>
std::optional<T> readMaybeAs(std::string_view text) {
  PrintedParser p(text);
  T v{};
  if (!readValue(p, v)) return std::nullopt;
  if (!p.atEnd()) return std::nullopt;  // anything after the value, blanks included
  return v;
}

// A whole number that fails, when used, with
// "read_e error: for type Maybe Integer: (\"<text>\",Nothing)".
Fallible<int64_t> read_e(std::string_view text);

}  // namespace Qel
