// The reference-data refresh end to end: stamps and messages, the golden cache files,
// mirror and source fallbacks, content checks, one refresh at a time, whole-file
// replacement and the one-shot timeout, against the fake server as upstream proxy.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GameDataFixture.h"

namespace gamedatatest {
namespace {

using QelTest::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Times here count in microseconds, so one second is 1000000 units.
constexpr int64_t kSecond = 1000000;

// The product is cut to whole microseconds. The fractions used below come out exact: 90061.25 s
// gives 90061250000, so the printed age can be compared digit for digit.
Qel::UtcTime secondsBefore(Qel::UtcTime t, double seconds) {
  return Qel::UtcTime{t.micros - static_cast<int64_t>(seconds * kSecond)};
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A thread whose failure fails the test instead of ending the process.
template <class F>
std::thread guardedThread(F f) {
  // The closure owns f, but whatever f captured by reference stays with the caller, which must
  // join the thread before those variables go away. The lambda is mutable so that f may change its
  // own state.
  return std::thread([f = std::move(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      // ADD_FAILURE records the failure and lets the thread end normally, so the join in the test
      // still returns.
      ADD_FAILURE() << "thread failed: " << e.what();
    }
  });
}

class Refresh : public GameDataFixture {};

// ---------------------------------------------------------------------------------
// Stamps.

struct StampCase {
  const char* name;
  // nullopt means that no such file is written, which is a different case from an empty or
  // unreadable stamp.
  std::optional<std::string> update, attempt;  // stamp files before the check
  bool refreshes;
  // Null in the rows that do not refresh. The loop leaves such a row before it would build a
  // string from this pointer.
  const char* message;  // first line printed, when it refreshes
};

// The rows come in pairs around each limit. An update stamp of this version holds the refresh back
// at 86399 s and no longer at 86400 s. Failing that, an attempt stamp of this version holds it
// back at 7199.5 s and no longer at 7200 s.
TEST_F(Refresh, StampMatrix) {
  serveFixtures();
  const Qel::UtcTime t = now;
  const std::string v = Qel::versionString();
  // The message depends on the update stamp alone: a readable one gives "Updating" with its age,
  // while a missing, unreadable or "failed" one gives "Downloading". A foreign version makes even
  // a 10.5 s old stamp out of date, and a foreign attempt stamp holds nothing back. A line end
  // spoils a stamp, but a blank in front does not.
  const StampCase cases[] = {
      {"no stamps", std::nullopt, std::nullopt, true, "Downloading data files..."},
      {"86399 s old", stampText(secondsBefore(t, 86399)), std::nullopt, false, nullptr},
      {"86400 s old", stampText(secondsBefore(t, 86400)), std::nullopt, true,
       "Updating data files... [86400s old]"},
      {"a day and more, with a fraction", stampText(secondsBefore(t, 90061.25)), std::nullopt, true,
       "Updating data files... [90061.25s old]"},
      {"foreign version, 10.5 s old", stampText(secondsBefore(t, 10.5), "quillmar/2.9"), std::nullopt, true,
       "Updating data files... [10.5s old]"},
      {"in the future", stampText(Qel::UtcTime{t.micros + 3600 * kSecond}), std::nullopt, false, nullptr},
      {"failed, attempt 1 h old", "failed", stampText(secondsBefore(t, 3600)), false, nullptr},
      {"failed, attempt 7199.5 s old", "failed", stampText(secondsBefore(t, 7199.5)), false, nullptr},
      {"failed, attempt 2 h old", "failed", stampText(secondsBefore(t, 7200)), true, "Downloading data files..."},
      {"failed, foreign attempt 1 h old", "failed", stampText(secondsBefore(t, 3600), "quillmar/2.9"), true,
       "Downloading data files..."},
      {"old, attempt 1 h old", stampText(secondsBefore(t, 90000)), stampText(secondsBefore(t, 3600)), false,
       nullptr},
      {"stamp with a line end", stampText(secondsBefore(t, 10)) + "\n", std::nullopt, true,
       "Downloading data files..."},
      {"stamp with a blank in front", " " + stampText(secondsBefore(t, 10)), std::nullopt, false, nullptr},
      {"unreadable attempt stamp", "failed", "garbage", true, "Downloading data files..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refreshing row leaves two new stamps behind, which would hold back the next row. Each row
    // therefore starts without the folder and with an empty request list.
    fs::remove_all("cache");
    server.clearRequests();
    if (c.update) writeBytes(gd::kUpdateStampFile, *c.update);
    if (c.attempt) writeBytes(gd::kAttemptStampFile, *c.attempt);

    std::string out = check();
    const std::string itemsUrl = dataFile("itemdescs.txt").mirrorUrl;
    if (!c.refreshes) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(server.hitCounts().size(), 0u);
      // Both sides are optionals, so this also proves that a skipped check creates no stamp where
      // there was none.
      EXPECT_EQ(readIfExists(gd::kUpdateStampFile), c.update);
      EXPECT_EQ(readIfExists(gd::kAttemptStampFile), c.attempt);
      continue;
    }
    // The whole output is compared, so a fallback to a source address, which prints a line of its
    // own, would fail here too.
    EXPECT_EQ(out, std::string(c.message) + "\nData files updated.\n");
    EXPECT_EQ(hits(itemsUrl), 1);
    // Both stamps carry the check's time.
    EXPECT_EQ(readIfExists(gd::kUpdateStampFile), stampText(t));
    EXPECT_EQ(readIfExists(gd::kAttemptStampFile), stampText(t));
  }
}

TEST_F(Refresh, AFolderIsNoStamp) {
  serveFixtures();
  // A folder in place of the update stamp: the data have no age and are refreshed; the
  // stamp then cannot replace the folder, and neither can "failed", which ends the check.
  fs::create_directories(gd::kUpdateStampFile);
  ::testing::internal::CaptureStdout();
  // The exception leaves the check, so no text comes back from it. The capture is therefore
  // started and read by hand around the call.
  EXPECT_THROW(gd::check_data_files(), Qel::SystemError);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("Downloading data files...\nFailed to update data files: cannot rename "));
  // faxbot.xml is the last file loaded, so one hit shows that the refresh had got through its
  // downloads before the stamp failed.
  EXPECT_EQ(hits(dataFile("faxbot.xml").mirrorUrl), 1);

  // A folder in place of the attempt stamp: writing the stamp fails before any download.
  fs::remove_all(gd::kUpdateStampFile);
  // The first half left an attempt stamp as a plain file. It has to go before a folder can take
  // its path.
  fs::remove(gd::kAttemptStampFile);
  fs::create_directories(gd::kAttemptStampFile);
  // "failed" gives the data no age, so the check goes on to the attempt stamp instead of stopping
  // at a fresh update stamp.
  writeBytes(gd::kUpdateStampFile, "failed");
  server.clearRequests();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(gd::check_data_files(), Qel::SystemError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Downloading data files...\n");
  // The stamp must come first: if it cannot be written, nothing would limit how often the server
  // is asked, so no request may go out.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Refresh, AttemptStampIsWrittenBeforeTheFirstRequest) {
  serveFixtures();
  // The lambda is called on the spot, so the reply already has its waitFor when the server gets
  // it.
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, [&] {
    FakeReply r = FakeReply::page(readBytes(fixturePath("data/itemdescs.txt")));
    r.waitFor = "items";
    return r;
  }());
  std::string out;
  // The thread writes to out, so out may be read only after the join below.
  std::thread refresh = guardedThread([&] { out = check(); });
  auto first = server.requests(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].target, dataFile("itemdescs.txt").mirrorUrl);
  EXPECT_EQ(first[0].header("User-Agent"), Qel::versionString());
  // The reply is still held back, so what is on disk now was written before the first download
  // could finish. The update stamp must be absent, since it is due only at the end.
  EXPECT_EQ(readIfExists(gd::kAttemptStampFile), stampText(now));
  EXPECT_FALSE(readIfExists(gd::kUpdateStampFile));
  server.release("items");
  refresh.join();
  EXPECT_EQ(out, "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(readIfExists(gd::kUpdateStampFile), stampText(now));
}

TEST_F(Refresh, CacheFolderIsCreatedWhenMissing) {
  serveFixtures();
  // The point of the test rests on this: with the folder already there, the check would prove
  // nothing about creating it.
  ASSERT_FALSE(fs::exists("cache"));
  EXPECT_EQ(check(), "Downloading data files...\nData files updated.\n");
  EXPECT_TRUE(fs::is_directory(gd::kCacheFolder));
}

// ---------------------------------------------------------------------------------
// The golden refresh.

TEST_F(Refresh, GoldenRefreshThroughTheFakeServer) {
  serveFixtures();
  EXPECT_EQ(check(), "Downloading data files...\nData files updated.\n");
  // Nine downloads make six cache files, because several of the item lists are merged into one.
  for (const auto& [golden, path] : cacheFiles()) expectGolden(golden);

  // Each mirror address once, in the refresh's order; no source address.
  auto requests = server.requests(9);
  // A fatal assertion, since the loop below indexes nine entries.
  ASSERT_EQ(requests.size(), 9u);
  const char* order[] = {"itemdescs.txt",   "fullness.txt",  "inebriety.txt", "spleenhit.txt", "concoctions.txt",
                         "main-source.txt", "68727.user.js", "67792.user.js", "faxbot.xml"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, dataFile(order[i]).mirrorUrl);
    EXPECT_EQ(requests[i].header("User-Agent"), Qel::versionString());
    // The requests identify the program but carry no session of a player.
    EXPECT_FALSE(requests[i].header("Cookie"));
  }
  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(gd::kCacheFolder))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith("temp-file")));
}

TEST_F(Refresh, SourcesServeWhenNoMirrorAnswers) {
  serveFixtures(false, true);  // the mirror has nothing: 404 for every file
  std::string out = check();
  // One line for each of the nine files: a mirror failure is reported and then made good from the
  // source, and the next file tries the mirror again.
  EXPECT_EQ(countOf(out, "load_data_file exception: "), 9u) << out;
  EXPECT_THAT(out, HasSubstr("load_data_file exception: HTTP status 404 while loading " +
                             dataFile("itemdescs.txt").mirrorUrl + "\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Data files updated.\n"));
  // The same golden files as for the mirror, so both places must lead to identical cache contents.
  for (const auto& [golden, path] : cacheFiles()) expectGolden(golden);
}

// ---------------------------------------------------------------------------------
// Mirror and source failures.

TEST_F(Refresh, MirrorRefusedFallsBackToTheSource) {
  serveFixtures(true, true);
  FakeReply refused;
  refused.action = FakeReply::Action::Reset;
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, refused);
  std::string out = check();
  EXPECT_EQ(countOf(out, "load_data_file exception: "), 1u) << out;
  // The wording after the prefix depends on how the system reports the reset, so only the start
  // and the end of the output are fixed.
  EXPECT_THAT(out, StartsWith("Downloading data files...\nload_data_file exception: "));
  EXPECT_THAT(out, ::testing::EndsWith("Data files updated.\n"));
  EXPECT_EQ(hits(dataFile("itemdescs.txt").sourceUrl), 1);
  // The fallback holds for one file only: the next file is served by the mirror again, and its
  // source is not asked.
  EXPECT_EQ(hits(dataFile("fullness.txt").sourceUrl), 0);
  expectGolden("items");
}

TEST_F(Refresh, MirrorErrorPageFallsBackToTheSource) {
  serveFixtures(true, true);
  // The body is not empty, so it is the status 404 that must send the loader to the source.
  // Otherwise the page would reach the parser as recipe data.
  server.setUrl(dataFile("concoctions.txt").mirrorUrl, FakeReply::page("<html>Not Found</html>", 404));
  std::string out = check();
  EXPECT_EQ(out, "Downloading data files...\nload_data_file exception: HTTP status 404 while loading " +
                     dataFile("concoctions.txt").mirrorUrl + "\nData files updated.\n");
  EXPECT_EQ(hits(dataFile("concoctions.txt").sourceUrl), 1);
  expectGolden("recipes");
}

TEST_F(Refresh, BothDownAtTheChoiceStep) {
  serveFixtures(true, true);
  // Each cache file now holds "old " and its name, so a file that was kept can be told from one
  // that was replaced.
  writeOldCacheFiles();
  FakeReply dropped;
  // The mirror closes the connection without a reply and the source answers 500, so the two
  // failures differ and the output shows which one ended the refresh.
  dropped.action = FakeReply::Action::Drop;
  server.setUrl(dataFile("68727.user.js").mirrorUrl, dropped);
  server.setUrl(dataFile("68727.user.js").sourceUrl, FakeReply::page("server error", 500));
  std::string out = check();
  // The mirror's error is printed as a load_data_file exception and the loader goes on. The
  // source's error has nothing left to fall back on and becomes the "Failed" line.
  EXPECT_EQ(out,
            "Downloading data files...\n"
            "doHTTPreq: Left ErrorClosed\n"
            "load_data_file exception: doHTTPreq [Left ErrorClosed]\n"
            "Failed to update data files: HTTP status 500 while loading " +
                dataFile("68727.user.js").sourceUrl + "\n");
  // A failed refresh is not rolled back: files finished before the failing step stay new, and
  // those from that step on keep their old contents.
  for (const char* name : {"items", "recipes", "semirares"}) expectGolden(name);
  EXPECT_EQ(readIfExists(gd::kChoiceSpoilersFile), "old choice-spoilers");
  EXPECT_EQ(readIfExists(gd::kPulverizeGroupsFile), "old pulverize-groups");
  EXPECT_EQ(readIfExists(gd::kFaxbotMonsterlistFile), "old faxbot-monsterlist");
  EXPECT_EQ(readIfExists(gd::kUpdateStampFile), "failed");
  EXPECT_EQ(readIfExists(gd::kAttemptStampFile), stampText(now));
  // This file comes right after the failing one in the order, so no hit means that the refresh
  // stopped there.
  EXPECT_EQ(hits(dataFile("67792.user.js").mirrorUrl), 0);

  // The next check within two hours does nothing; two hours later it tries again.
  now.micros += 7199 * kSecond;
  EXPECT_EQ(check(), "");
  // 7199 s and 1 s make exactly 7200 s, the age at which the attempt stamp stops holding a check
  // back.
  now.micros += 1 * kSecond;
  // Only the mirror is repaired. The source still answers 500, which does not matter as long as
  // the mirror serves the file.
  server.setUrl(dataFile("68727.user.js").mirrorUrl,
                FakeReply::page(readBytes(fixturePath("data/68727.user.js"))));
  EXPECT_EQ(check(), "Downloading data files...\nData files updated.\n");
  for (const auto& [golden, path] : cacheFiles()) expectGolden(golden);
}

TEST_F(Refresh, AParseErrorEndsTheRefreshAndKeepsThatFile) {
  serveFixtures();
  writeOldCacheFiles();
  // The monster has a name and a category but no command element. The download itself succeeds, so
  // the output has no load_data_file line and the error comes from the parser.
  server.setUrl(dataFile("faxbot.xml").mirrorUrl,
                FakeReply::page("<monsterdata>\n<name>a</name><actual_name>b</actual_name>\n"
                                "<category>c</category>\n</monsterdata>\n"));
  std::string out = check();
  EXPECT_EQ(out,
            "Downloading data files...\n"
            "Failed to update data files: InternalError \"Error parsing faxbot data: monster 1 has 0 "
            "<command> elements, expected one\"\n");
  EXPECT_EQ(readIfExists(gd::kFaxbotMonsterlistFile), "old faxbot-monsterlist");
  // These five were written before the faxbot step and stay new, although the refresh as a whole
  // is stamped "failed".
  for (const char* name : {"items", "recipes", "semirares", "choice-spoilers", "pulverize-groups"})
    expectGolden(name);
  EXPECT_EQ(readIfExists(gd::kUpdateStampFile), "failed");
}

TEST_F(Refresh, AnEmptyDataFileFailsTheRefresh) {
  serveFixtures();
  writeOldCacheFiles();
  // Status 200 with no bytes counts as an error of its own, before any parsing. As this is the
  // first file loaded, not one cache file changes.
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, FakeReply::page(""));
  EXPECT_EQ(check(),
            "Downloading data files...\n"
            "Failed to update data files: InternalError \"Empty data file: itemdescs.txt\"\n");
  for (const auto& [golden, path] : cacheFiles()) EXPECT_EQ(readIfExists(path), "old " + golden);
}

// ---------------------------------------------------------------------------------
// Content checks.

TEST_F(Refresh, ItemCheckFailsWithoutTheBlueprints) {
  serveFixtures();
  writeOldCacheFiles();
  // The check looks for the exact name. This one differs from the "Orcish Frat House blueprints"
  // that passes in AReaderNeverSeesAPartialFile only by its capital B.
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl,
                FakeReply::page("1\n3\tx\ty\tCherry Pie\n4\tx\ty\tOrcish Frat House Blueprints\n"));
  std::string out = check();
  // Cherry Pie gets its fullness and spleen values although the served line has neither, so the
  // lists are merged before the check runs. The banner is printed both before and after the data.
  EXPECT_EQ(out,
            "Downloading data files...\n"
            "  ---   \nError parsing item names!\n  ---   \n"
            "  2 items, data:\n"
            "      [[(\"name\",\"Cherry Pie\"),(\"id\",\"3\"),(\"fullness\",\"3\"),(\"spleen\",\"-3\")],"
            "[(\"name\",\"Orcish Frat House Blueprints\"),(\"id\",\"4\")]]\n"
            "  ---   \nError parsing item names!\n  ---   \n"
            "Data files updated.\n");
  EXPECT_EQ(readIfExists(gd::kItemsFile), "old items");
  for (const char* name : {"recipes", "semirares", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"})
    expectGolden(name);
  // A failed content check keeps the old file but does not fail the refresh. The update stamp gets
  // the current time, so the next try is a day away, not two hours.
  EXPECT_EQ(readIfExists(gd::kUpdateStampFile), stampText(now));
}

TEST_F(Refresh, ItemBannerCountsNoRecords) {
  serveFixtures();
  // A page with status 200 passes the loader, so only the content check can catch it. It yields no
  // records and the list prints as [].
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, FakeReply::page("<html>\nmaintenance\n</html>\n"));
  EXPECT_THAT(check(), HasSubstr("  ---   \n  0 items, data:\n      []\n  ---   \n"));
  // No old file was laid down here, so the rejected data must not create one.
  EXPECT_FALSE(readIfExists(gd::kItemsFile));
}

TEST_F(Refresh, SemirareCheckFailsWithoutAllTheRave) {
  serveFixtures();
  writeOldCacheFiles();
  // The line is well formed and would parse, but the semirare the check looks for is not in it.
  server.setUrl(dataFile("main-source.txt").mirrorUrl, FakeReply::page("{ \"Something Else\", SEMIRARE },\n"));
  EXPECT_EQ(check(), "Downloading data files...\nError parsing semirares!\nData files updated.\n");
  EXPECT_EQ(readIfExists(gd::kSemirareFile), "old semirares");
  expectGolden("items");
  expectGolden("faxbot-monsterlist");
}

// ---------------------------------------------------------------------------------
// One refresh at a time; readers see whole files.

TEST_F(Refresh, OverlappingChecksMakeOneRefresh) {
  serveFixtures();
  FakeReply held = FakeReply::page(readBytes(fixturePath("data/itemdescs.txt")));
  held.waitFor = "items";
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, held);

  std::string first;
  std::thread refresh = guardedThread([&] { first = check(); });
  // The first check is now inside its first download and holds the refresh lock. It cannot go on
  // until "items" is released.
  ASSERT_EQ(server.requests(1).size(), 1u);
  // Three hours on, the attempt stamp would no longer hold a second check back: only the
  // refresh lock does. The second check returns at once, with the first still held.
  now.micros += 3 * 3600 * kSecond;
  // The limit is measured on the steady clock, because the test moves now by hand.
  auto start = std::chrono::steady_clock::now();
  // Called directly, since a second stdout capture cannot be started while the first is active.
  // The release comes after this call, so a check that waited for the lock would hang here.
  gd::check_data_files();  // the first check's capture takes what it would print
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  server.release("items");
  refresh.join();
  EXPECT_EQ(first, "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(hits(dataFile("itemdescs.txt").mirrorUrl), 1);
  // Nine requests are exactly one refresh, so the second check sent none.
  EXPECT_EQ(server.requests().size(), 9u);
}

TEST_F(Refresh, AReaderNeverSeesAPartialFile) {
  serveFixtures();
  // A large item list, so that writing it takes many system calls.
  std::string items = "1\n";
  for (int i = 1; i <= 40000; ++i)
    items += std::to_string(i) + "\td\ti.gif\tnew item number " + std::to_string(i) + "\n";
  // Without this item the content check would reject the list and keep the old file. With it the
  // list has 40000 + 1 = 40001 records.
  items += "99999\td\ti.gif\tOrcish Frat House blueprints\n";
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, FakeReply::page(items));
  // The old text is a readable list as well, but of 30000 other records, so the reader can tell
  // old from new by comparing the text.
  const std::string oldText = Qel::show(std::vector<gd::ItemRecord>(30000, {{"name", "old"}, {"id", "1"}}));
  writeBytes(gd::kItemsFile, oldText);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, changed{0}, partial{0};
  std::thread reader = guardedThread([&] {
    while (!done.load()) {
      std::string text = readBytes(gd::kItemsFile);
      ++reads;
      if (text == oldText) continue;
      // A text cut off in the middle lacks its closing bracket and does not read as a list, so it
      // counts as partial.
      if (Qel::readMaybeAs<std::vector<gd::ItemRecord>>(text)) {
        ++changed;
      } else {
        ++partial;
      }
    }
  });
  std::string out = check();
  done = true;
  // The reader must have stopped before its counters are judged.
  reader.join();
  EXPECT_EQ(out, "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  // Guards against an empty success: with no reads at all, partial would be 0 as well.
  EXPECT_GT(reads.load(), 0);
  auto records = Qel::readMaybeAs<std::vector<gd::ItemRecord>>(readBytes(gd::kItemsFile));
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 40001u);
}

// ---------------------------------------------------------------------------------
// A server that accepts and never answers.

TEST_F(Refresh, SilentServerFailsTheRefreshAfterTheTimeout) {
  serveFixtures(true, true);
  // 300 * 1000 microseconds are 0.3 s. The mirror and the source each run into it, so the check
  // needs about 0.6 s, far below the 10 s allowed.
  Qel::setOneShotTimeoutForTesting(Qel::Duration{300 * 1000});
  FakeReply silent = FakeReply::page("too late");
  silent.waitFor = "never";
  server.setUrl(dataFile("itemdescs.txt").mirrorUrl, silent);
  server.setUrl(dataFile("itemdescs.txt").sourceUrl, silent);

  auto start = std::chrono::steady_clock::now();
  std::string out = check();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The same timeout shows up twice with different results: on the mirror it leads to the source,
  // on the source it ends the refresh.
  EXPECT_EQ(out,
            "Downloading data files...\n"
            "load_data_file exception: recv: Connection timed out\n"
            "Failed to update data files: recv: Connection timed out\n");
  EXPECT_EQ(readIfExists(gd::kUpdateStampFile), "failed");
  // Lets go of the replies the server still holds back, so that none is left waiting when the
  // fixture is taken down.
  server.release("never");
}

}  // namespace
}  // namespace gamedatatest
