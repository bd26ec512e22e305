/*
 * Pins the exact results of the text, pattern, digest, cookie, environment and form helpers
 * declared in Qel/Util.h. Most tests walk a table of inputs and expected values with EXPECT, so
 * one wrong row does not hide the rows after it. The others cover what a table cannot show:
 * exceptions, threads sharing the pattern cache, matching during process exit, and encode and
 * decode round trips. Binary inputs are built with explicit lengths, because a NUL would otherwise
 * cut them short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Qel/Util.h"

namespace Qel {
namespace {

using Groups = std::vector<std::vector<std::string>>;

TEST(Util, VersionTexts) {
  EXPECT_EQ(versionNumber(), "3.0-prerelease-8-alpha");
  EXPECT_EQ(versionString(), "quillmar/3.0-prerelease-8-alpha");
}

// The outer list has one entry for each match, the inner one a string for each group. So {} means
// no match, while {{}} means one match of a pattern without groups. A group that took no part
// gives "", the same as one that matched nothing: "a(b)?c" on "ac" and "b()" on "ab" both yield
// {""}.
TEST(MatchGroups, Cases) {
  struct Case {
    std::string pattern;
    std::string input;
    Groups expected;
  };
  const Case kCases[] = {
      {"a(b)?c", "ac abc", {{""}, {"b"}}},
      {"a.b", "a\nb", {{}}},
      {"a[^x]b", "a\nb", {{}}},
      {"^a$", "a\nb", {}},  // anchors only at the ends of the whole text
      {"^b", "a\nb", {}},
      {"b$", "b\nb", {{}}},  // only the last b
      {"^a", "aaa", {{}}},   // "^" does not match where a later search starts
      {"x", "abc", {}},
      {"(a)|(b)", "ab", {{"a", ""}, {"", "b"}}},
      {"(a+)(b*)", "aab aaabb", {{"aa", "b"}, {"aaa", "bb"}}},
      {"(a|ab|abc)", "abcd", {{"abc"}}},  // leftmost-longest, not leftmost-first
      {"x*", "ab", {{}, {}, {}}},         // empty matches at 0, 1 and 2: progress
      {"a*", "baaa", {{}, {}, {}}},       // "" at 0, "aaa", then "" where it ended
      {"(a*)b", "bab", {{""}, {"a"}}},
      {"(a*)", "", {{""}}},
      {"b()", "ab", {{""}}},
      {"[[:digit:]]+", "x12y345", {{}, {}}},
      // A NUL byte is input like any other, except that glibc's "." never matches it.
      {"a([^x])c",
       std::string("a\0c a\x01"
                   "c",
                   7),
       {{std::string(1, '\0')}, {"\x01"}}},
      {"a(.)c",
       std::string("a\0c a\x01"
                   "c",
                   7),
       {{"\x01"}}},
      {"PHP", "\xe9PHP\xff", {{}}},
      {"(\xe9+)", "\xe9\xe9x", {{"\xe9\xe9"}}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(matchGroups(c.pattern, c.input), c.expected) << c.pattern << " on " << c.input;
}

TEST(MatchGroups, NulInsideTheInputIsAnOrdinaryByte) {
  // The length 9 keeps both halves. Built from the bare literal, the string would end at "id=1"
  // and the second match could never be found.
  std::string input("id=1\0id=2", 9);
  EXPECT_EQ(matchGroups("id=([0-9])", input), (Groups{{"1"}, {"2"}}));
  EXPECT_EQ(matchGroups("1[^a]i", input), (Groups{{}}));
  // "$" has to stand after the ninth byte; ending the text at the NUL would leave "id=1" and no
  // match.
  EXPECT_EQ(matchGroups("=2$", input), (Groups{{}}));
}

// The third argument caps the number of matches and the fourth is literal text that a match starts
// with. Neither may change which matches are found: in "<b>12</b> <b><b>q</b>" the prefix stands
// at 0, 10 and 13, and only the last place matches.
TEST(MatchGroups, LimitAndPrefixGiveTheFirstMatchesOfTheFullSearch) {
  // 36 counts the embedded NUL and also the literal's terminating NUL, so the input ends in a NUL
  // byte after the last tag.
  const std::string input = std::string("<b>x</b> \0<b>y\n</b><b>z</b><b>w</b>", 36);
  const std::string pattern = "<b>([^<]*)</b>";
  EXPECT_EQ(matchGroups(pattern, input, 2), (Groups{{"x"}, {"y\n"}}));
  EXPECT_EQ(matchGroups(pattern, input, 2, "<b>"), (Groups{{"x"}, {"y\n"}}));
  EXPECT_EQ(matchGroups(pattern, input, 10, "<b>"), matchGroups(pattern, input));
  // A limit of 0 means no matches at all, not an unlimited search.
  EXPECT_EQ(matchGroups(pattern, input, 0, "<b>"), Groups{});
  // Places where the prefix stands but the pattern does not match are passed over.
  EXPECT_EQ(matchGroups("<b>([a-z])</b>", "<b>12</b> <b><b>q</b>", 5, "<b>"), (Groups{{"q"}}));
  EXPECT_EQ(matchGroups(pattern, "no tags here", 2, "<b>"), Groups{});
  // Matches after the prefix start where the previous match ended, never inside it.
  EXPECT_EQ(matchGroups("a(a*)", "aaaa", 3, "a"), (Groups{{"aaa"}}));
  EXPECT_EQ(matchGroups("(x*)", "ab", 5), (Groups{{""}, {""}, {""}}));
}

TEST(MatchGroups, BadPatternIsAnInternalError) {
  EXPECT_THROW(matchGroups("a(b", "ab"), InternalError);
  EXPECT_THROW(matchGroups("[z-a]", "ab"), InternalError);
  // Unlike the input, a pattern may not hold a NUL. Without the length 3 this would be the valid
  // pattern "a" and nothing would be thrown.
  EXPECT_THROW(matchGroups(std::string("a\0b", 3), "ab"), InternalError);
  EXPECT_THROW(matchesLines("(", "x"), InternalError);
}

TEST(MatchGroups, ManyThreadsShareTheCache) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Only seven distinct patterns exist, so the eight threads compete both to add an entry
        // and to read entries already made.
        std::string pattern = "k" + std::to_string(i % 7) + "=([a-z]+)";
        if (matchGroups(pattern, "k" + std::to_string(i % 7) + "=abc") == Groups{{"abc"}}) ++good;
      }
      (void)t;
    });
  // Joining comes before the count is read, and a std::thread destroyed while still joinable would
  // end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 200);
}

// Detached threads may still match while the process exits: the cache of compiled
// patterns must outlive the static objects destroyed at exit.
TEST(MatchGroups, ThreadStillMatchingWhileTheProcessExits) {
  // This style runs the test binary afresh for the child process instead of just forking, so
  // threads of the parent do not matter there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto started = std::make_shared<std::atomic<bool>>(false);
        std::thread([started] {
          // The loop has no end, so the thread is detached; only the exit of the process stops it.
          for (int i = 0;; ++i) {
            // New patterns as well, so the cache is written while it would be destroyed.
            (void)matchGroups("a(b+)c|x" + std::to_string(i % 64), "xxabbbcxx");
            // Set after a match has completed, so the exit cannot begin before the cache has been
            // used.
            started->store(true);
          }
        }).detach();
        while (!started->load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Here "^" and "$" also match at line breaks, unlike in matchGroups: "^b" finds nothing in "a\nb"
// there, while "^Mozilla" succeeds here on the second line.
TEST(MatchesLines, IsNewlineSensitive) {
  struct Case {
    const char* pattern;
    std::string input;
    bool expected;
  };
  const std::string text = "first line\nMozilla/5.0 (X)\nlast";
  const Case kCases[] = {
      {"^Mozilla", text, true},       // "^" after a newline
      {"\\(X\\)$", text, true},       // "$" before a newline
      {"line.Mozilla", text, false},  // "." never crosses a newline
      {"line[^a]Mozilla", text, false},
      {"^first line$", text, true},
      {"^last$", text, true},
      {"^line", text, false},
      {"Opera", text, false},
      {"a[^x]c$", std::string("a\0c", 3), true},
      {"^c", std::string("a\0\nc", 4), true},
      {"", "", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(matchesLines(c.pattern, c.input), c.expected) << c.pattern;
}

TEST(Md5, KnownDigests) {
  const std::pair<std::string, const char*> kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc123", "e99a18c428cb38d5f260853678922e03"},
      {"ab", "187ef4436122d1cc2f40dc2b92f0eba0"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& [text, digest] : kCases) EXPECT_EQ(md5Hex(text), digest) << text;
}

// The result is the MD5 of the cookie value, not the value itself. The value ends at the first
// capital, so "abC1" gives the digest of "ab", and "ABC" leaves nothing to hash and gives no
// result.
TEST(GetPHPSESSID, Cases) {
  const std::string abc123 = "e99a18c428cb38d5f260853678922e03";
  const std::string ab = "187ef4436122d1cc2f40dc2b92f0eba0";
  const std::pair<std::optional<std::string>, std::optional<std::string>> kCases[] = {
      {std::nullopt, std::nullopt},
      {"PHPSESSID=abc123; path=/", abc123},
      {"other=1; PHPSESSID=abc123", abc123},
      {"PHPSESSID=abc123; PHPSESSID=abc123", std::nullopt},  // two, even when equal
      {"PHPSESSID=ABC", std::nullopt},
      {"PHPSESSID=abC1", ab},
      {"MYPHPSESSID=abc123", abc123},  // not anchored
      {"PHPSESSID=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cookie, expected] : kCases)
    EXPECT_EQ(getPHPSESSID(cookie), expected) << cookie.value_or("(none)");
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable; "" sets it to an empty text, which is a different state.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty when the variable was not set before, which tells the destructor to remove it rather
  // than set it to "".
  std::optional<std::string> old_;
};

TEST(GetEnvSetting, ReadsTheEnvironmentEachTime) {
  {
    EnvGuard g("QUILLMAR_UTIL_TEST_VAR", "");
    EXPECT_EQ(getEnvSetting("QUILLMAR_UTIL_TEST_VAR"), std::optional<std::string>(""));
    // Changed after a first read, so a cached value would fail the next check.
    setenv("QUILLMAR_UTIL_TEST_VAR", "7", 1);
    EXPECT_EQ(getEnvSetting("QUILLMAR_UTIL_TEST_VAR"), std::optional<std::string>("7"));
    EXPECT_EQ(getEnvSetting("quillmar_util_test_var"), std::nullopt);
  }
  // The guard's scope has ended, so this sees the restored state; it needs the variable to be
  // unset outside the test.
  EXPECT_EQ(getEnvSetting("QUILLMAR_UTIL_TEST_VAR"), std::nullopt);
}

// No "?" gives nullopt, a bare "?" an empty list. A trailing "&" adds no pair, but a leading or
// doubled one adds an empty pair. Each piece splits at its first "=", so "a=b=c" is "a" with
// "b=c".
TEST(QueryParams, Cases) {
  const std::pair<const char*, std::optional<FormParams>> kCases[] = {
      {"/p", std::nullopt},
      {"/p#a=1", std::nullopt},
      {"/p?", FormParams{}},
      {"/p?a=1&b&c=d%20e+f", FormParams{{"a", "1"}, {"b", ""}, {"c", "d e f"}}},
      {"/p?a=1&", FormParams{{"a", "1"}}},
      {"/p?&a=1&&b=2", FormParams{{"", ""}, {"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/p?a=b=c", FormParams{{"a", "b=c"}}},
      {"/p?p=%2B+%2b", FormParams{{"p", "+ +"}}},
      {"/p?x=%e9%C3%A9", FormParams{{"x", "\xe9\xc3\xa9"}}},
      {"/p?x=%00y", FormParams{{"x", std::string("\0y", 2)}}},
      {"/p?n%61me=v&n=1#frag", FormParams{{"name", "v"}, {"n", "1"}}},
      {"/p?a=1&a=2", FormParams{{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& [uri, expected] : kCases) EXPECT_EQ(queryParams(mkuri(uri)), expected) << uri;
  // Broken escapes cannot be parsed into a URI, but a query may still hold them.
  EXPECT_EQ(queryParams(Uri().withQuery("?a=%zz&b=x%&c=%4&d=%%41")),
            (FormParams{{"a", "%zz"}, {"b", "x%"}, {"c", "%4"}, {"d", "%A"}}));
}

// Escaping works byte by byte with upper-case hex. A literal "+" must become "%2B", as a plain one
// would be decoded as a space.
TEST(FormEncode, Components) {
  const std::pair<std::string, const char*> kCases[] = {
      {"a b", "a+b"},
      {"AZaz09-_.~:/?[]@!$'()*,;", "AZaz09-_.~:/?[]@!$'()*,;"},
      {"#", "%23"},
      {"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\n\x7f\x80\xff", 5), "%00%0A%7F%80%FF"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : kCases) EXPECT_EQ(formEncodeComponent(text), encoded) << text;
}

TEST(FormEncode, PairsStayInOrderAndRoundTrip) {
  FormParams params{{"a", "1"}, {"a", "x y#z"}, {"", ""}, {"pass word", "&="}};
  // The empty pair is written as a lone "=", which lets the round trip below bring it back.
  EXPECT_EQ(formEncode(params), "a=1&a=x+y%23z&=&pass+word=%26%3D");
  EXPECT_EQ(formEncode({}), "");
  EXPECT_EQ(queryParams(mkuri("/p?" + formEncode(params))), params);
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  // "[" and "]" stay raw, which a strict URI reference does not allow in a query.
  EXPECT_FALSE(Uri::parseReference("/p?" + formEncode({{bytes, bytes}})));
  // withQuery takes the text without the strict parse, so all 256 byte values can be checked in
  // both name and value.
  EXPECT_EQ(queryParams(Uri().withQuery("?" + formEncode({{bytes, bytes}}))), (FormParams{{bytes, bytes}}));
}

TEST(EscapeBrackets, OnlyBracketsChangeAndTheResultParses) {
  EXPECT_EQ(escapeBrackets("/inv.php?which[]=a+b&k=[1]"), "/inv.php?which%5B%5D=a+b&k=%5B1%5D");
  // The "%" of an existing escape is left alone, so "%5B" does not turn into "%255B".
  EXPECT_EQ(escapeBrackets(std::string("a\0%5B", 5)), std::string("a\0%5B", 5));
  EXPECT_EQ(escapeBrackets(""), "");
  EXPECT_TRUE(Uri::parseReference(escapeBrackets("/p?" + formEncode({{"a[]", "[x]"}}))));
}

// Only the exact lower-case name is masked, and the pair stays in the list with an empty value.
TEST(ShowsMasked, BlanksEveryPasswordValue) {
  FormParams in{{"loginname", "me"}, {"password", "secret"}, {"Password", "kept"}, {"password", "2"}};
  const std::string out =
      "[(\"loginname\",\"me\"),(\"password\",\"\"),(\"Password\",\"kept\"),(\"password\",\"\")]";
  // The generic parameter lets one helper serve both the plain list and the optional one, whose
  // output gains "Just " or is "Nothing".
  auto masked = [](const auto& params) {
    std::string text;
    showsMasked(text, params);
    return text;
  };
  EXPECT_EQ(masked(in), out);
  EXPECT_EQ(masked(std::optional<FormParams>(in)), "Just " + out);
  EXPECT_EQ(masked(std::optional<FormParams>()), "Nothing");
}

}  // namespace
}  // namespace Qel
