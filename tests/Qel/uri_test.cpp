/*
 * Checks the Uri type mostly through tables of texts: a reference is parsed into parts, and those
 * parts are read, edited, resolved against a base and written out again. The parts keep their
 * delimiters, so joining them gives back the original text. parseReference and parseAbsolute
 * return an empty result for a bad text, while mkuri returns an invalid Uri that raises
 * InternalError on use. Paths that begin with "//" get a case of their own, because written out
 * alone they would read as an authority.
 */
#include <gtest/gtest.h>

#include "Qel/Uri.h"
#include "Qel/Util.h"

namespace Qel {
namespace {

// Each part includes its delimiter: "http:", "u:p@", ":8080", "?x=1&y", "#frag". That keeps an
// empty part apart from an absent one, as "?" has the query "?" and "" has none. hasAuthority is
// separate, since it records the "//" itself.
struct PartsCase {
  const char* text;
  const char* scheme;
  bool hasAuthority;
  const char* userInfo;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(Uri, KeepsPartsAsWritten) {
  const PartsCase kCases[] = {
      {"http://u:p@Example.COM:8080/a/../b?x=1&y#frag", "http:", true, "u:p@", "Example.COM", ":8080", "/a/../b",
       "?x=1&y", "#frag"},
      {"/error", "", false, "", "", "", "/error", "", ""},
      {"", "", false, "", "", "", "", "", ""},
      {"page.php?a=%20b", "", false, "", "", "", "page.php", "?a=%20b", ""},
      {"?", "", false, "", "", "", "", "?", ""},
      {"#", "", false, "", "", "", "", "", "#"},
      {"//host", "", true, "", "host", "", "", "", ""},
      {"http://[::1]:81/", "http:", true, "", "[::1]", ":81", "/", "", ""},
      {"http://h:/p", "http:", true, "", "h", ":", "/p", "", ""},
      {"http://@h", "http:", true, "@", "h", "", "", "", ""},
      {"mailto:a@b.c", "mailto:", false, "", "", "", "a@b.c", "", ""},
      {"proxy://localhost:3128/", "proxy:", true, "", "localhost", ":3128", "/", "", ""},
      {"a/b:c?d?e#f?g", "", false, "", "", "", "a/b:c", "?d?e", "#f?g"},
  };
  for (const auto& c : kCases) {
    auto u = Uri::parseReference(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme(), c.scheme) << c.text;
    EXPECT_EQ(u->hasAuthority(), c.hasAuthority) << c.text;
    EXPECT_EQ(u->userInfo(), c.userInfo) << c.text;
    EXPECT_EQ(u->host(), c.host) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->path(), c.path) << c.text;
    EXPECT_EQ(u->query(), c.query) << c.text;
    EXPECT_EQ(u->fragment(), c.fragment) << c.text;
    // Nothing is normalised on the way: the capitals in "Example.COM", the "/.." and "%20" come
    // back unchanged.
    EXPECT_EQ(u->toString(), c.text);
  }
}

TEST(Uri, RejectsTextsThatAreNoReference) {
  // The text with the zero byte is given its length, 3, or the string would end at "a". Brackets
  // are accepted around an IP literal host but not in a query, and a second "#" is refused.
  const std::string kBad[] = {
      "a b",  "http://h/a b",         "1http://x",     "http://h:8a/", "%zz",  ":x",       "http://[::1/",
      "a\"b", std::string("a\0b", 3), "http://h/\x80", "<x>",          "a{b}", "/p?a[]=1", "/p#a#b"};
  for (const auto& t : kBad) EXPECT_FALSE(Uri::parseReference(t)) << t;
}

TEST(Uri, AbsoluteNeedsSchemeAndNoFragment) {
  EXPECT_TRUE(Uri::parseAbsolute("http://h/p?q"));
  EXPECT_FALSE(Uri::parseAbsolute("/p"));
  // A valid reference, but a fragment is not part of an absolute URI.
  EXPECT_FALSE(Uri::parseAbsolute("http://h/p#f"));
  EXPECT_FALSE(Uri::parseAbsolute("a b:"));
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(Uri, ResolvesAsRfc3986) {
  // With this base, "g" replaces what follows the last slash of "/b/c/d;p", giving "/b/c/g".
  // "../../../g" merges to "/b/c/../../../g"; the ".." left over at the root is dropped, giving
  // "/g".
  const Uri base = *Uri::parseAbsolute("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> kCases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, expected] : kCases) {
    auto r = Uri::parseReference(ref);
    ASSERT_TRUE(r) << ref;
    // Dot segments are removed from the path alone, so "g?y/../x" keeps its query as written.
    // "http:g" has a scheme of its own and takes nothing from the base, not even when the schemes
    // are equal.
    EXPECT_EQ(r->resolvedAgainst(base).toString(), expected) << ref;
  }
}

TEST(Uri, ResolutionKeepsTheBaseAuthorityAndMergesAnEmptyPath) {
  // Has an authority but an empty path, so there is no last slash to merge at; a "/" is put in
  // front of "g".
  const Uri base = *Uri::parseAbsolute("http://u:pw@Game.example:8080");
  EXPECT_EQ(mkuri("g").resolvedAgainst(base).toString(), "http://u:pw@Game.example:8080/g");
  EXPECT_EQ(mkuri("/a/./b/../c?x#y").resolvedAgainst(base).toString(), "http://u:pw@Game.example:8080/a/c?x#y");
  // A reference with its own authority replaces the base's whole authority, so the user, password
  // and port do not pass to the other host.
  Uri r = mkuri("//other/p").resolvedAgainst(base);
  EXPECT_EQ(r.host(), "other");
  EXPECT_EQ(r.userInfo(), "");
  // A base without a scheme cannot give an absolute result, so resolving against it raises an
  // error.
  EXPECT_THROW(mkuri("g").resolvedAgainst(mkuri("/relative/base")), InternalError);
}

// printed() replaces a password that is not empty by "..."; a user name alone, or "user:" with
// nothing after the colon, stays as it is. toString() still contains the password.
TEST(Uri, PrintedHidesOnlyAPassword) {
  const std::pair<const char*, const char*> kCases[] = {
      {"http://user:secret@h/p?q#f", "http://user:...@h/p?q#f"},
      {"http://user@h/", "http://user@h/"},
      {"http://user:@h/", "http://user:@h/"},
      {"http://:pw@h/", "http://:...@h/"},
      {"http://h/a%20b", "http://h/a%20b"},
      {"/error", "/error"},
  };
  for (const auto& [text, printed] : kCases) {
    EXPECT_EQ(mkuri(text).printed(), printed) << text;
    EXPECT_EQ(mkuri(text).toString(), text);
  }
}

TEST(Uri, PortAndAuthority) {
  EXPECT_EQ(mkuri("http://h:8080/").portOr(80), 8080);
  EXPECT_EQ(mkuri("http://h/").portOr(80), 80);
  // A colon without digits counts as no port, so the fallback is used.
  EXPECT_EQ(mkuri("http://h:/").portOr(80), 80);
  // Leaves out the user part and writes the port only if the URI has one, without adding a
  // default.
  EXPECT_EQ(mkuri("http://u:p@h:81/").authorityText(), "h:81");
  EXPECT_EQ(mkuri("http://h/").authorityText(), "h");
  // 99999 is above 65535, the highest port, and raises an error instead of falling back to 80.
  EXPECT_THROW(mkuri("http://h:99999/").portOr(80), InternalError);
}

TEST(Uri, EditsKeepTheOtherParts) {
  Uri u = mkuri("http://h/p?q#f");
  // The new part is passed with its delimiter, as in "/x" and "?a=1".
  EXPECT_EQ(u.withPath("/x").toString(), "http://h/x?q#f");
  EXPECT_EQ(u.withQuery("?a=1").toString(), "http://h/p?a=1#f");
  EXPECT_EQ(u.withoutQueryAndFragment().toString(), "http://h/p");
  // The edits returned new values and left u alone.
  EXPECT_EQ(u, mkuri("http://h/p?q#f"));
  // Equality takes the fragment into account.
  EXPECT_FALSE(u == mkuri("http://h/p?q"));
}

TEST(Uri, APathOnlyReferenceNeverGainsAnAuthority) {
  // A path beginning with "//" (from an absolute URL such as "http://x//other/p") put in
  // a reference of its own: its text and its resolution keep it a path.
  const Uri base = *Uri::parseAbsolute("http://game.example:8080/");
  // text is the expected output without the query, which the loop appends to both columns.
  struct Case {
    const char* path;
    const char* text;      // toString and printed
    const char* resolved;  // against the base
  };
  const Case kCases[] = {
      {"//other.example/p", "/.//other.example/p", "http://game.example:8080//other.example/p"},
      {"//", "/.//", "http://game.example:8080//"},
      {"///x", "/.///x", "http://game.example:8080///x"},
      {"/p", "/p", "http://game.example:8080/p"},
  };
  for (const auto& c : kCases) {
    // Built from an empty Uri, so it has neither scheme nor authority. Written plainly,
    // "//other.example/p" would parse with other.example as its host; the "/." in front prevents
    // that and drops out again as a dot segment when the text is resolved.
    Uri u = Uri().withPath(c.path).withQuery("?a=1");
    EXPECT_EQ(u.toString(), std::string(c.text) + "?a=1") << c.path;
    EXPECT_EQ(u.printed(), std::string(c.text) + "?a=1") << c.path;
    // Parses the written text again, to show that the path does not turn into a host on a round
    // trip.
    EXPECT_FALSE(Uri::parseReference(u.toString())->hasAuthority()) << c.path;
    Uri r = u.resolvedAgainst(base);
    EXPECT_EQ(r.toString(), std::string(c.resolved) + "?a=1") << c.path;
    // Host and path are checked apart, as the joined text alone would not show where one ends and
    // the other begins.
    EXPECT_EQ(r.host(), "game.example") << c.path;
    EXPECT_EQ(r.path(), c.path) << c.path;
  }
  // With an authority the path is written as it is.
  EXPECT_EQ(base.withPath("//other.example/p").toString(), "http://game.example:8080//other.example/p");
}

TEST(Uri, MkuriFailsOnlyWhereTheUriIsUsed) {
  // The spaces make the text no reference; mkuri still returns a value, and valid() is the way to
  // ask without raising.
  Uri bad = mkuri("not a uri");
  EXPECT_FALSE(bad.valid());
  Uri copy = bad;  // passing it on does not fail
  EXPECT_THROW(copy.path(), InternalError);
  EXPECT_THROW(copy.toString(), InternalError);
  EXPECT_THROW(copy.printed(), InternalError);
  EXPECT_THROW(copy.resolvedAgainst(mkuri("http://h/")), InternalError);
  // The base is checked as well, even when the reference itself is valid.
  EXPECT_THROW(mkuri("x").resolvedAgainst(bad), InternalError);
  // Comparing raises too, even against a copy of the same invalid Uri, so test valid() before
  // using ==.
  EXPECT_THROW((void)(copy == bad), InternalError);
  EXPECT_TRUE(mkuri("/error").valid());
}

}  // namespace
}  // namespace Qel
