// Player lookup and the character pane over canned page replies.
#include "Qel/Info.h"

#include <gtest/gtest.h>

#include "Qel/Util.h"
#include "support/FakeServer.h"
#include "support/SessionFixture.h"
#include "support/TestContext.h"

namespace {

using Qel::PageResult;
using Qel::RefType;

struct InfoStandIn {
  std::vector<std::string> requested;
  std::string body;
  std::string status = "{\"status\":{\"name\":\"Me\",\"pwd\":\"f0rmh4sh\"}}";

  // The page callback reads body when a request comes in and the status callback copies status
  // when it is called, so a test may change either field between lookups.
  RefType ref() {
    return QelTest::TestContext()
        .pageRequestFn([this](const RefType&, const Qel::Uri& uri, const std::optional<Qel::FormParams>&,
                              bool) -> Qel::Waiter<PageResult> {
          requested.push_back(uri.toString());
          PageResult page{body, uri.resolvedAgainst(Qel::mkuri("http://game.test/")), {}};
          return [page] { return page; };
        })
        .apiStatusFn([this](const RefType&) -> Qel::Waiter<std::string> { return [s = status] { return s; }; })
        .build();
  }
};

const char kLink[] = "<a target=mainpane href=\"showplayer.php?who=";

TEST(LookupPlayerId, SendsTheWhoisCommandFormEncoded) {
  InfoStandIn s;
  s.body = std::string("<b>") + kLink + "1234567\">Bob &amp; Co</a></b>";
  EXPECT_EQ(Qel::lookupPlayerId("Bob & Co \"x\"", s.ref()), 1234567);
  ASSERT_EQ(s.requested.size(), 1u);
  // The ampersand becomes %26, since a bare one would end the graf value after Bob. Blanks become
  // + and quotes %22, while the slash of the command stays as it is.
  EXPECT_EQ(s.requested[0], "/submitnewchat.php?pwd=f0rmh4sh&graf=/whois+Bob+%26+Co+%22x%22");
}

TEST(LookupPlayerId, AbsentUnlessExactlyOneProfileLink) {
  struct Case {
    std::string body;
    std::optional<int64_t> id;
  };
  // A match needs the attribute order and the double quotes of kLink. Two links are ambiguous and
  // give no id, rather than the first one.
  const Case kCases[] = {
      {std::string(kLink) + "7\">A</a>", 7},
      {"Unknown player.", std::nullopt},
      {std::string(kLink) + "7\">A</a> " + kLink + "8\">B</a>", std::nullopt},
      {"<a target=mainpane href='showplayer.php?who=7'>A</a>", std::nullopt},
      {"<a href=\"showplayer.php?who=7\" target=mainpane>A</a>", std::nullopt},
      {std::string(kLink) + "99999999999999999999\">A</a>", std::nullopt},  // no int64_t id
      {"<a target=mainpane href=\"showplayerXphp?who=7\">", 7},             // the pattern's dot is any byte
  };
  for (const auto& c : kCases) {
    InfoStandIn s;
    s.body = c.body;
    EXPECT_EQ(Qel::lookupPlayerId("A", s.ref()), c.id) << c.body;
  }
}

TEST(LookupPlayerId, NoRequestWithoutAFormHash) {
  InfoStandIn s;
  // A status without pwd and a status that is not JSON both end in InternalError before the page
  // callback runs.
  s.status = "{\"status\":{\"name\":\"Me\"}}";
  EXPECT_THROW(Qel::lookupPlayerId("A", s.ref()), Qel::InternalError);
  s.status = "garbage";
  EXPECT_THROW(Qel::lookupPlayerId("A", s.ref()), Qel::InternalError);
  EXPECT_TRUE(s.requested.empty());
}

TEST(GetRawCharpaneText, GivesTheBodyBytes) {
  InfoStandIn s;
  // The explicit length carries the NUL into the body; built from a plain C string it would stop
  // after the sixth byte.
  s.body = std::string("pane \xe9\0 end", 10);
  EXPECT_EQ(Qel::getRawCharpaneText(s.ref()), s.body);
  EXPECT_EQ(s.requested, std::vector<std::string>{"/charpane.php"});
}

TEST(LookupPlayerIdOverFakeServer, TheGameSeesOneGrafValue) {
  QelTest::FakeServer server;
  QelTest::FakeStatus st;
  st.pwd = "f0rmh4sh";
  server.setStatus("abc", st);
  server.setPage("/submitnewchat.php", QelTest::FakeReply::page(std::string("<font color=green>") + kLink +
                                                                "42\">A &amp; B</a></font>"));
  QelTest::SessionFixture f(server.url("/"), "PHPSESSID=abc");
  EXPECT_EQ(Qel::lookupPlayerId("A & B", f.ref), 42);
  // The form hash must be known before the chat URL can be built, so the chat command is the
  // second request.
  auto reqs = server.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, server.url("/submitnewchat.php?pwd=f0rmh4sh&graf=/whois+A+%26+B"));
}

}  // namespace
