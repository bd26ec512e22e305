// A large form post through the real program: it reaches the game server whole, its
// page-load row holds its parameters, and the program's resident memory grows by no more
// than a small multiple of the body (each copy of the body is released once used, the
// rest is a move or a view).
#include <cstdlib>
#include <string>

#include "PipelineFixture.h"
#include "support/PeakMemory.h"

namespace pipelinetest {
namespace {

constexpr size_t kBodyBytes = 16 * 1024 * 1024;
// Copies of the body alive at the worst moment: the request's parameters, the page's own
// (kept for its page-load row), and a working one (the upstream request, a hook's
// printed parameters and their Lua string) — plus what the upstream worker and the hook
// runner still make of it.
constexpr int64_t kCopiesAtMost = 7;
constexpr int64_t kFixedBytes = 32 * 1024 * 1024;

class LargePost : public PipelineFixture {
 protected:
  void startProgram() {
    // Freed memory goes back at once under the address sanitizer too, as it does under
    // the plain allocator; otherwise its quarantine would count every copy ever made.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
  }
};

TEST_F(LargePost, ReachesTheGameServerWholeWithMemoryWithinAFewCopies) {
  logIn("big", statusText("Bigpost", 0));
  // The intercept script would post the parameters itself, through Lua texts of its own.
  writeStateVariable("Bigpost", "character", "run automation scripts", "no");
  fake.setPage("/main.php", FakeReply::page("main"));
  fake.setPage("/form.php", FakeReply::page("posted"));
  startProgram();
  ASSERT_EQ(get("/main.php", "big").body, "main");  // the session, its state and its log are made
  ASSERT_EQ(rows("Bigpost", 1, 1).size(), 1u);
  const int64_t before = QelTest::peakResidentBytesOf(program->pid());
  ASSERT_GT(before, 0);

  const std::string value(kBodyBytes, 'v');
  EXPECT_EQ(exchange("POST", "/form.php", "big", "data=" + value).body, "posted");
  std::vector<Row> logged = rows("Bigpost", 1, 2, 30000);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[1]["parameters"] == "[(\"data\",\"" + value + "\")]");
  const int64_t grown = QelTest::peakResidentBytesOf(program->pid()) - before;

  const std::string body = "data=" + value;
  size_t posted = 0;
  for (const auto& r : fake.requestsWithoutBodies())
    if (r.method == "POST" && r.target.find("/form.php") != std::string::npos) {
      ++posted;
      EXPECT_EQ(r.bodyLength, int64_t(body.size()));
      EXPECT_EQ(r.bodyMd5, Qel::md5Hex(body));
    }
  EXPECT_EQ(posted, 1u);
  EXPECT_LE(grown, (kCopiesAtMost * int64_t(kBodyBytes) + kFixedBytes) * QelTest::kResidentBytesPerByte)
      << "grew by " << grown / (1024 * 1024) << " MiB for a body of " << kBodyBytes / (1024 * 1024) << " MiB";
}

}  // namespace
}  // namespace pipelinetest
