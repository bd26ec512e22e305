// The page message box: where the box goes, what it looks like, and that the linear
// split gives what the layout pattern gives under leftmost-longest matching.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "HardcodedGameStuff/MessageBox.h"
#include "Qel/Util.h"

namespace {

using HardcodedGameStuff::add_error_message_to_page;
using HardcodedGameStuff::add_message_to_page;

// Checks where the box lands in a page: before the last layout text that has at least one
// character in front of it and at least one between it and a later end mark, or, without such a
// text, as a bare element in front of the whole page. Fixed pages pin the edge cases, then random
// pages are compared with the regular expression. The tests build their expected pages from the
// same two constants and two markup helpers, so a change of the real markup must be repeated
// there.
const std::string kLayout = "<div style='overflow: auto'><center><table";
const std::string kEnd = "</body></html>";

// Expected markup when the layout is found; the line break at its end is part of what goes in
// before the fixed text.
std::string box(const std::string& colour, const std::string& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center><br>";
}
// Expected markup when the layout is not found; the page follows it directly, with no table or
// line break.
std::string plain(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

TEST(MessageBox, Placement) {
  struct Case {
    const char* name;
    std::string page, expected;
  };
  // Gives the fixed text something to stand after. The cases that leave it out show that the fixed
  // text at offset 0 does not count.
  const std::string head = "<html><head></head><body>";
  const Case cases[] = {
      {"layout page", head + kLayout + "<tr><td>x</td></tr></table>" + kEnd + "\n",
       head + box("red", "M") + kLayout + "<tr><td>x</td></tr></table>" + kEnd + "\n"},
      {"two occurrences: before the second", head + kLayout + "a" + kLayout + "b" + kEnd,
       head + kLayout + "a" + box("red", "M") + kLayout + "b" + kEnd},
      {"second occurrence right before the end mark: the first", head + kLayout + "a" + kLayout + kEnd,
       head + box("red", "M") + kLayout + "a" + kLayout + kEnd},
      {"two end marks: any occurrence before the last", head + kLayout + kEnd + "x" + kEnd,
       head + box("red", "M") + kLayout + kEnd + "x" + kEnd},
      {"fixed text at offset 0", kLayout + "x" + kEnd, plain("red", "M") + kLayout + "x" + kEnd},
      {"fixed text at 0 and later", kLayout + "x" + kLayout + "y" + kEnd,
       kLayout + "x" + box("red", "M") + kLayout + "y" + kEnd},
      {"no end mark", head + kLayout + "x</body>", plain("red", "M") + head + kLayout + "x</body>"},
      {"end mark split by a line break", head + kLayout + "x</body>\n</html>",
       plain("red", "M") + head + kLayout + "x</body>\n</html>"},
      {"end mark in capitals", head + kLayout + "x</BODY></HTML>",
       plain("red", "M") + head + kLayout + "x</BODY></HTML>"},
      {"nothing between fixed text and end mark", head + kLayout + kEnd,
       plain("red", "M") + head + kLayout + kEnd},
      {"end mark only before the fixed text", head + kEnd + kLayout + "x",
       plain("red", "M") + head + kEnd + kLayout + "x"},
      {"line feeds and a NUL are ordinary", std::string("a\n\0b", 4) + kLayout + "\n" + kEnd,
       std::string("a\n\0b", 4) + box("red", "M") + kLayout + "\n" + kEnd},
      {"empty page", "", plain("red", "M")},
  };
  for (const auto& c : cases) EXPECT_EQ(add_error_message_to_page("M", c.page), c.expected) << c.name;
}

TEST(MessageBox, MessageAndColourGoInUnchanged) {
  const std::string page = "<body>" + kLayout + "x" + kEnd;
  // The closing tag and the byte 0xE9 in the message come out as they went in: nothing is escaped
  // or re-encoded.
  EXPECT_EQ(add_message_to_page("green", "<b>a</pre>\nb\xe9", page),
            "<body>" + box("green", "<b>a</pre>\nb\xe9") + kLayout + "x" + kEnd);
  // This page has no layout text, so the bare form is used, and an empty message still adds its
  // element.
  EXPECT_EQ(add_message_to_page("blue", "", "plain"), plain("blue", "") + "plain");
}

// The split against the layout pattern itself, on pages made of the fragments that matter
// (no NUL: libc's "." does not match one, the box's rule does).
TEST(MessageBox, SameSplitAsTheLayoutPattern) {
  // The last two are the beginnings of the end mark and of the fixed text, so near misses turn up
  // beside whole marks.
  const char* fragments[] = {"a", "\n", "<", kLayout.c_str(), kEnd.c_str(), "</body>", "<div"};
  // The fixed seed gives the same pages on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    // From 0 to 7 fragments; 0 gives the empty page.
    int n = int(rng() % 8);
    for (int i = 0; i < n; ++i) page += fragments[rng() % std::size(fragments)];
    // The greedy first group pushes the fixed text as far right as the rest allows. The box goes
    // between group 0 and group 1; the other groups follow unchanged.
    auto m = Qel::matchGroups("^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$", page);
    std::string expected = m.size() == 1 && m[0].size() == 5
                               ? m[0][0] + box("red", "E") + m[0][1] + m[0][2] + m[0][3] + m[0][4]
                               : plain("red", "E") + page;
    ASSERT_EQ(add_error_message_to_page("E", page), expected) << page;
  }
}

}  // namespace
