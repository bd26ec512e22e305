// The fake server's fixture files and hit counts, spoken to over raw sockets as an
// upstream proxy (absolute-form targets) and as a plain server (Host header).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/FakeServer.h"
#include "support/QuillmarProcess.h"

namespace {

using QelTest::FakeReply;
using QelTest::FakeServer;

// One request on a connection of its own; gives the whole reply.
std::string get(FakeServer& s, const std::string& target, const std::string& host) {
  std::string reply = QelTest::rawExchange(
      s.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 5000);
  EXPECT_FALSE(reply.empty()) << "no reply for " << target;
  return reply;
}

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

class FakeServerFiles : public ::testing::Test {
 protected:
  FakeServerFiles() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-files-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    std::filesystem::create_directories(root + "/data.invalid/src/data");
    std::ofstream(root + "/data.invalid/src/data/a.txt", std::ios::binary) << std::string("A\0\xe9\n", 4);
    std::ofstream(root + "/secret.txt") << "outside";
  }
  ~FakeServerFiles() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  FakeServer server;
};

TEST_F(FakeServerFiles, ServesFilesByHostAndPath) {
  server.serveFiles(root);
  std::string r = get(server, "http://data.invalid:8080/src/data/a.txt?x=1", "data.invalid:8080");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 ", 0), 0u) << r;
  EXPECT_EQ(bodyOf(r), std::string("A\0\xe9\n", 4));
  // Origin form: the host comes from the Host header.
  EXPECT_EQ(bodyOf(get(server, "/src/data/a.txt", "data.invalid")), std::string("A\0\xe9\n", 4));
  // Another host, a missing file, a folder and a way out of the root are not served.
  for (const char* target : {"http://other.invalid/src/data/a.txt", "http://data.invalid/src/data/b.txt",
                             "http://data.invalid/src/data", "http://data.invalid/../secret.txt",
                             "http://data.invalid/src/../../secret.txt"}) {
    EXPECT_EQ(get(server, target, "x").rfind("HTTP/1.1 404 ", 0), 0u) << target;
  }
  // A page set for the URL wins over the file; stopping the files ends them.
  server.setUrl("http://data.invalid/src/data/a.txt", FakeReply::page("page", 503));
  EXPECT_EQ(get(server, "http://data.invalid/src/data/a.txt", "x").rfind("HTTP/1.1 503 ", 0), 0u);
  server.removePage("/src/data/a.txt", "data.invalid");
  server.serveFiles(std::nullopt);
  EXPECT_EQ(get(server, "http://data.invalid/src/data/a.txt", "x").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_THROW(server.serveFiles(root + "/missing"), std::runtime_error);
}

TEST_F(FakeServerFiles, CountsHitsPerUrl) {
  server.setUrl("http://Data.invalid/p?q=1", FakeReply::page("one"));
  get(server, "http://data.invalid/p?q=1", "data.invalid");
  get(server, "http://data.invalid/p?q=1", "data.invalid");
  get(server, "/p", "host.invalid:81");
  EXPECT_EQ(server.hitCounts(),
            (std::map<std::string, int64_t>{{"http://data.invalid/p?q=1", 2}, {"http://host.invalid:81/p", 1}}));
  EXPECT_EQ(server.hits("http://data.invalid/p?q=1"), 2);
  EXPECT_EQ(server.hits("http://data.invalid/p"), 0);
  server.clearRequests();
  EXPECT_TRUE(server.hitCounts().empty());
}

}  // namespace
