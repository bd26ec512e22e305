// The body limit over real sockets: a browser request body that goes on past it fails
// at the limit without the reader holding much more, and a length announced beyond it
// fails before anything is read; through the real program, a reply or a request
// announcing more than kMaxBody is answered the way a failed fetch or a broken request
// is, and the program serves on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Qel/HttpLowlevel.h"
#include "support/FakeServer.h"
#include "support/PeakMemory.h"
#include "support/QuillmarProcess.h"
#include "support/SocketFeeder.h"

using namespace Qel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr size_t kLimit = 4 * 1024 * 1024;

class BrowserBodyLimit : public ::testing::Test {
 protected:
  BrowserBodyLimit() { setBodyLimitForTesting(kLimit); }
  ~BrowserBodyLimit() override { setBodyLimitForTesting(0); }
};

}  // namespace

TEST_F(BrowserBodyLimit, AnEndlessChunkedPostFailsAtTheLimitWithBoundedMemory) {
  const std::string chunk(64 * 1024, 'p');
  QelTest::SocketFeeder feeder("POST /form.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "10000\r\n" + chunk + "\r\n", 64 * kLimit);
  int64_t before = QelTest::peakResidentBytes();
  ReadResult<HttpRequest> result;
  {
    TcpStream stream(feeder.fd());
    result = receiveHTTP(stream);
  }  // closing our end stops the feeder
  EXPECT_LE(QelTest::peakResidentBytes() - before, 8 * int64_t(kLimit) * QelTest::kResidentBytesPerByte);
  ASSERT_TRUE(std::holds_alternative<ConnError>(result));
  EXPECT_EQ(std::get<ConnError>(result),
            (ConnError{ConnError::Parse, "receiveHTTP Body longer than 4194304 bytes"}));
}

TEST_F(BrowserBodyLimit, AnAnnouncedLengthPastTheLimitFailsBeforeTheBodyIsRead) {
  QelTest::SocketFeeder feeder("POST /form.php HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n",
                               std::string(65536, 'p'), 100 * 1024 * 1024);
  TcpStream stream(feeder.fd());
  auto result = receiveHTTP(stream);
  ASSERT_TRUE(std::holds_alternative<ConnError>(result));
  EXPECT_EQ(std::get<ConnError>(result),
            (ConnError{ConnError::Parse, "receiveHTTP Body longer than 4194304 bytes"}));
  EXPECT_LT(stream.buffered(), size_t(65536));  // nothing beyond one receive was taken in
  stream.close();
}

// ---------------------------------------------------------------------------------
// Through the program, with its own limit of 64 MiB; the announced lengths make the
// tests move next to nothing.

namespace {

struct ProgramBodyLimit : ::testing::Test {
  ProgramBodyLimit() {
    root.writeFreshStamp();
    fake.setDefault(QelTest::FakeReply::page("game page"));
  }
  std::string page(const std::string& path) {
    return QelTest::rawExchange(program.port(), QelTest::getRequest(path, "Cookie: PHPSESSID=limits\r\n"));
  }

  QelTest::QuillmarRoot root;
  QelTest::FakeServer fake;
  QelTest::QuillmarProcess program{root, QelTest::withEnv({{"QUILLMAR_SERVER", fake.url("/")}})};
};

}  // namespace

TEST_F(ProgramBodyLimit, AReplyAnnouncingMoreThanTheLimitIsAFailedFetch) {
  const std::string tooLong = std::to_string(kMaxBody + 1);
  struct Case {
    const char* name;
    std::string head;
  };
  const Case kCases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + tooLong + "\r\n\r\n"},
      {"chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n"},
  };
  for (const auto& c : kCases) {
    fake.setPage("/huge.php", QelTest::FakeReply::rawBytes(c.head + "the start of the body"));
    std::string answer = page("/huge.php");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 \r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("switchResponse Body longer than 67108864 bytes")) << c.name;
    EXPECT_THAT(answer, testing::Not(HasSubstr("the start of the body"))) << c.name;
    // The session's next page comes on a new connection.
    EXPECT_THAT(page("/after.php"), HasSubstr("game page")) << c.name;
  }
  EXPECT_THAT(program.out(), HasSubstr("switchResponse Body longer than 67108864 bytes"));
}

TEST_F(ProgramBodyLimit, ARequestAnnouncingMoreThanTheLimitIsNotRead) {
  int fd = QelTest::connectTo(program.port());
  ASSERT_GE(fd, 0);
  QelTest::sendAll(fd, "POST /form.php HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n" + std::string(1000, 'p'));
  EXPECT_EQ(QelTest::readUntilClosed(fd), "");  // dropped without an answer
  ::close(fd);
  EXPECT_TRUE(program.waitForOutput("recverror ErrorParse \"receiveHTTP Body longer than 67108864 bytes\"\n"));
  EXPECT_THAT(page("/after.php"), HasSubstr("game page"));
  for (const auto& r : fake.requests()) EXPECT_THAT(r.target, testing::Not(HasSubstr("/form.php")));
}
