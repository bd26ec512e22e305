// The archiver and the report driver's copy, each side by side with the bare work it
// cannot avoid.
//
// BM_Archive: `archive_log` on a 50 MB page-load log with the pause switched off
// (compress, write and flush, read back, unpack and compare, rename, delete) against
// bzip2's own one-call compress and decompress of the same bytes in memory, in the
// same iterations (goal: ratio <= 1.2).
// BM_CopyLiveLog: `copy_log_snapshot`, the online backup of a 200 MB log that a
// database worker of this process holds open, against a plain read/write copy of the
// file in 32760-byte chunks (goal: ratio <= 2).
//
// The logs are made here from game-like pages and status replies, so they pack about
// as well as real ones. A --benchmark_min_time below 0.1 (the CI smoke run) shrinks
// them to 2 MB and 4 MB.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogParser/LogArchive.h"
#include "LogParser/LogArchiveTesting.h"
#include "LogParser/LogList.h"
#include "Qel/Util.h"
#include "QuillmarServer/DbWorkers.h"
#include "support/PageloadsFile.h"
#include "support/TempDir.h"

namespace {

size_t gArchiveBytes = 50u << 20;
size_t gCopyBytes = 200u << 20;

QelTest::TempDir& base() {
  static QelTest::TempDir dir("quillmar-bench-archive");
  return dir;
}

// A game page of about 30 KB whose details change from row to row.
std::string pageText(int64_t n) {
  std::string p =
      "<html><head><script language=Javascript src=\"/basics.js\"></script></head><body><centeR><table><tr>"
      "<td style=\"color: white;\" align=center bgcolor=blue><b>Combat!</b></td></tr><tr><td>You're fighting "
      "<span id='monname'>monster " +
      std::to_string(n % 977) + "</span>";
  for (int64_t i = 0; p.size() < 30 * 1024; ++i) {
    const int64_t k = (n * 7919 + i * 104729) % 1000003;
    p += "<p>You swing your <a href=\"desc_item.php?whichitem=" + std::to_string(k) + "\">item " +
         std::to_string(k % 4099) + "</a> at it, hitting for <font color=red><b>" + std::to_string(k % 97) +
         "</b></font> damage.<table><tr><td><img src=\"/itemimages/i" + std::to_string(k % 311) +
         ".gif\"></td><td class=effect>You gain " + std::to_string(1 + k % 13) +
         " Muscleboundness.</td></tr></table>\n";
  }
  return p + "</td></tr></table></centeR></body></html>";
}

std::string statusReply(int64_t n) {
  std::string s = "{\"status\":{\"name\":\"Sam\",\"turnsthisrun\":\"" + std::to_string(n) +
                  "\",\"daysthisrun\":\"" + std::to_string(1 + n / 400) + "\",\"rawmuscle\":\"" +
                  std::to_string(1000 + n) + "\",\"meat\":\"" + std::to_string(123456 + n * 17) +
                  "\"},\"inventory\":{";
  for (int64_t i = 0; s.size() < 10 * 1024; ++i)
    s += (i ? ",\"" : "\"") + std::to_string(1 + i * 13) + "\":\"" + std::to_string(1 + (i + n) % 37) + "\"";
  return s + "}}";
}

// Makes a page-load database of at least `bytes` at `path`.
void makeLog(const std::string& path, size_t bytes) {
  std::filesystem::remove(path);
  QelTest::PageloadsFile log(path);
  size_t made = 0;
  for (int64_t i = 0; made < bytes; ++i) {
    QelTest::PageloadRow r;
    r.statusbefore = statusReply(i);
    r.statusafter = statusReply(i + 1);
    r.requestedurl = r.retrievedurl = "http://www.example.com/fight.php?action=attack&n=" + std::to_string(i);
    r.pagetext = pageText(i);
    made += r.statusbefore.size() + r.statusafter.size() + r.pagetext.size() + 2 * r.requestedurl.size() + 100;
    log.add(r);
  }
  log.commit();
}

std::string readFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + path);
  close(fd);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  size_t bytes = 0;
  double ours = 0, bare = 0;
};
std::map<std::string, Figures> gFigures;

// ---------------------------------------------------------------------------------

void BM_Archive(benchmark::State& state) {
  const std::string source = base().path() + "archive-source.sqlite3";
  makeLog(source, gArchiveBytes);
  const std::string bytes = readFile(source);
  const std::string log = Qel::getFilePath("sqlite3 log", "Sam-1.ascension-log.sqlite3");
  LogParser::archive_testing::Hooks hooks;
  hooks.pause = [](int64_t) {};
  LogParser::archive_testing::setArchiveHooks(hooks);
  std::vector<char> packed(bytes.size() + bytes.size() / 100 + 600), unpacked(bytes.size() + 1);

  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    writeFile(log, bytes);
    std::filesystem::remove(log + ".bz2");
    auto t0 = Clock::now();
    LogParser::archive_log("Sam", 1);
    auto t1 = Clock::now();
    unsigned packedLen = static_cast<unsigned>(packed.size()),
             unpackedLen = static_cast<unsigned>(unpacked.size());
    int rc = BZ2_bzBuffToBuffCompress(packed.data(), &packedLen, const_cast<char*>(bytes.data()),
                                      static_cast<unsigned>(bytes.size()), 9, 0, 0);
    if (rc == BZ_OK)
      rc = BZ2_bzBuffToBuffDecompress(unpacked.data(), &unpackedLen, packed.data(), packedLen, 0, 0);
    auto t2 = Clock::now();
    if (rc != BZ_OK || unpackedLen != bytes.size() || std::filesystem::exists(log))
      state.SkipWithError("archiving or the library's round trip failed");
    ours += t1 - t0;
    bare += t2 - t1;
    state.SetIterationTime(seconds(t1 - t0));
    state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(log + ".bz2"));
  }
  LogParser::archive_testing::setArchiveHooks({});
  Figures& f = gFigures["archive"];
  f.bytes = bytes.size();
  f.ours = seconds(ours) / static_cast<double>(state.iterations());
  f.bare = seconds(bare) / static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = static_cast<double>(f.bytes) / f.ours / 1e6;
  state.counters["bzip2_MB/s"] = static_cast<double>(f.bytes) / f.bare / 1e6;
  state.counters["ratio"] = f.ours / f.bare;
}

// A plain copy, as the report once made it: the file's bytes in 32760-byte chunks.
void plainCopy(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) throw std::runtime_error("plain copy: open failed");
  std::vector<char> buf(32760);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0)
    if (write(out, buf.data(), static_cast<size_t>(n)) != n) throw std::runtime_error("plain copy: write failed");
  close(in);
  close(out);
}

void BM_CopyLiveLog(benchmark::State& state) {
  const std::string name = "Sam-9.ascension-log.sqlite3";
  const std::string log = Qel::getFilePath("sqlite3 log", name);
  makeLog(log, gCopyBytes);
  // A worker holds the log open, as the current run's worker does.
  auto logDbs = QuillmarServer::makeLogDbTable();
  std::promise<void> opened;
  logDbs->submit(name, [&](sqlite3* db) {
    sqlite3_exec(db, "SELECT count(*) FROM pageloads;", nullptr, nullptr, nullptr);
    opened.set_value();
  });
  opened.get_future().wait();
  const std::string snapshot = base().path() + "snapshot.sqlite3", plain = base().path() + "plain.sqlite3";
  LogParser::copy_log_snapshot(log, snapshot);  // warms the page cache for both
  plainCopy(log, plain);

  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    LogParser::copy_log_snapshot(log, snapshot);
    auto t1 = Clock::now();
    plainCopy(log, plain);
    auto t2 = Clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
    state.SetIterationTime(seconds(t1 - t0));
  }
  Figures& f = gFigures["copy"];
  f.bytes = std::filesystem::file_size(log);
  f.ours = seconds(ours) / static_cast<double>(state.iterations());
  f.bare = seconds(bare) / static_cast<double>(state.iterations());
  state.counters["backup_MB/s"] = static_cast<double>(f.bytes) / f.ours / 1e6;
  state.counters["plain_MB/s"] = static_cast<double>(f.bytes) / f.bare / 1e6;
  state.counters["ratio"] = f.ours / f.bare;
}

}  // namespace

int main(int argc, char** argv) {
  bool shortRun = false;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::strtod(argv[i] + 21, nullptr) < 0.1)
      shortRun = true;
  if (shortRun) {
    gArchiveBytes = 2u << 20;
    gCopyBytes = 4u << 20;
  }
  setenv("QUILLMAR_DIRECTORY", base().path().c_str(), 1);

  benchmark::RegisterBenchmark("BM_Archive", BM_Archive)
      ->Iterations(shortRun ? 1 : 3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CopyLiveLog", BM_CopyLiveLog)
      ->Iterations(shortRun ? 1 : 5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The archiver's console lines (three per run) come between the benchmark's own.
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [what, f] : gFigures) {
    if (what == "archive")
      std::printf(
          "archiving a %.1f MB log (pause off): %.0f ms, bzip2 one-call compress+decompress %.0f ms, "
          "ratio %.3f (goal <= 1.2)\n",
          f.bytes / 1048576.0, f.ours * 1e3, f.bare * 1e3, f.ours / f.bare);
    else
      std::printf(
          "copying a %.1f MB live log: online backup %.0f ms, plain copy %.0f ms, ratio %.3f (goal <= 2)\n",
          f.bytes / 1048576.0, f.ours * 1e3, f.bare * 1e3, f.ours / f.bare);
  }
  benchmark::Shutdown();
  return 0;
}
