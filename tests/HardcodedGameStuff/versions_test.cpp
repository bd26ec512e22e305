// The version texts: the current one, the validity rule, and the latest-version fetch
// through the fake server.
#include <string>

#include <gtest/gtest.h>

#include "HardcodedGameStuff/Addresses.h"
#include "HardcodedGameStuff/Versions.h"
#include "Qel/Util.h"
#include "support/FakeServer.h"

namespace {

namespace gd = HardcodedGameStuff;
using QelTest::FakeReply;

TEST(Versions, CurrentVersion) {
  EXPECT_EQ(gd::get_current_quillmar_version(), "v3.0-prerelease-8-alpha");
  // Equal addresses show that each call returns a reference to one lasting object, so callers may
  // keep it.
  EXPECT_EQ(&gd::current_version_text(), &gd::current_version_text());
}

TEST(Versions, ValidVersionText) {
  // One "v" and 99 digits make 100 characters, the longest text that is accepted.
  const std::string v100 = "v" + std::string(99, '1');
  // White space is dropped wherever it stands, and only then is the rest judged. So v100 with a
  // blank and a line end passes at 102 bytes, while v100 with one more digit fails at 101. A small
  // "v" must come first with at least one character after it, and anything unfit gives "?".
  struct Case {
    std::string body, expected;
  } cases[] = {
      {"v1.2.3\n", "v1.2.3"},
      {"v 1.2 .3\r\n", "v1.2.3"},
      {" \t\v\fv3.0-prerelease-8-alpha\n", "v3.0-prerelease-8-alpha"},
      {"v1\xa0.2", "v1.2"},  // the no-break space is white space
      {"v1\xe9", "?"},
      {"V1.2", "?"},
      {"v1_2", "?"},
      {"v", "?"},
      {"", "?"},
      {"vv", "vv"},
      {v100, v100},
      {v100 + " \n", v100},
      {v100 + "1", "?"},
      {"<html><body>Not Found</body></html>", "?"},
      {std::string("v1\0", 3), "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::valid_version_text(c.body), c.expected) << c.body;
}

TEST(Versions, LatestVersionThroughTheProxy) {
  QelTest::FakeServer server;
  // Declared after the server, so the variable is put back before the server it points to is gone.
  QelTest::ScopedEnv proxy("QUILLMAR_USE_PROXY_SERVER", server.authority());
  const std::string url = gd::latest_version_url();
  EXPECT_EQ(url, gd::site_base_url() + "/quillmar/latest-version");

  // One reply for each fetch, in order, so a cached answer would show up as a repeated "v3.1".
  server.setUrlSequence(
      url, {FakeReply::page("v3.1\n"), FakeReply::page("<html>gone</html>", 404), FakeReply::page("v9.9", 404)});
  EXPECT_EQ(gd::get_latest_quillmar_version(), "v3.1");
  EXPECT_EQ(gd::get_latest_quillmar_version(), "?");
  EXPECT_EQ(gd::get_latest_quillmar_version(), "v9.9");  // the status does not count, only the text
  auto requests = server.requests(3);
  ASSERT_EQ(requests.size(), 3u);  // nothing is cached
  EXPECT_EQ(requests[0].target, url);
  EXPECT_EQ(requests[0].header("User-Agent"), Qel::versionString());

  FakeReply dropped;
  dropped.action = FakeReply::Action::Drop;
  // Replaces the sequence above. A connection closed without a reply gives no text to judge, so
  // the fetch throws instead of returning "?".
  server.setUrl(url, dropped);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(gd::get_latest_quillmar_version(), Qel::SystemError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "doHTTPreq: Left ErrorClosed\n");
}

TEST(Versions, AddressesAreNormalised) {
  // Addresses are joined by plain appending, so the base must end without a slash and the folders
  // with one. Otherwise slashes would double or go missing.
  EXPECT_NE(gd::site_base_url().back(), '/');
  EXPECT_EQ(gd::mirror_folder_url(), gd::site_base_url() + "/quillmar/files/data-mirror/");
  EXPECT_EQ(gd::repository_data_folder_url().back(), '/');
  // Compares the tail of the address with the file name, and the next check makes sure that this
  // name is one path segment.
  EXPECT_EQ(gd::main_source_url().substr(gd::main_source_url().size() - gd::main_source_file_name().size()),
            gd::main_source_file_name());
  EXPECT_EQ(gd::main_source_file_name().find('/'), std::string::npos);
  // rfind from position 0 can match only at the very start, so this tests for the prefix.
  for (const std::string& url : {gd::site_base_url(), gd::repository_data_folder_url(), gd::main_source_url(),
                                 gd::faxbot_list_url(), gd::userscript_host_url()})
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
}

}  // namespace
