// Printed form: writing and reading a cache-file-like list of records (about 1 MB of
// printed text, with escapes) and a 50 KB page-like text. MB/s counts printed bytes.
//
// BM_AdversarialSideBySide reads 1 MB of realistic state text (a state map) and 1 MB
// of each adversarial shape (tests/support/PrintedShapes.h) in the same run, and the
// program ends with a table of their times. Goal: the slowest shape takes at most 5
// times as long as the realistic text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "support/PrintedShapes.h"

namespace {

using Record = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
using Records = std::vector<Record>;

// Words of game data: plain ASCII mostly; a third of them hold UTF-8 (escaped as
// decimal), quotes, backslashes, tabs or line ends.
std::string randomWords(std::mt19937& rng, int words) {
  static const char* kWords[] = {"the",         "adventurer", "crème brûlée", "\"fancy\"", "hat",
                                 "of",          "C:\\path",   "line\nbreak",  "12",        "sword",
                                 "Jörmungandr", "tab\there",  "shield",       "meat",      "potion",
                                 "lucky",       "rabbit",     "foot",         "pants",     "mushroom"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    // The index range follows the array's own size, so adding a word needs no other edit here, but
    // it changes all the generated texts. The generator comes in by reference and advances with
    // each word, so successive calls give different text.
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return s;
}

// Built once, on the first call, and shared by the write and read benchmarks. The fixed seed gives
// one build the same data on every run, so its figures can be compared.
const Records& records() {
  static const Records r = [] {
    std::mt19937 rng(42);
    Records out;
    size_t size = 0;
    while (size < 1000000) {
      Record rec;
      rec.first = randomWords(rng, 3);
      for (int i = 0; i < 6; ++i) rec.second.emplace_back(randomWords(rng, 1), randomWords(rng, 1 + rng() % 8));
      // Measured before the move below empties the record. The extra 1 allows for a separator, and
      // the last record may carry the total a little past the limit.
      size += Qel::show(rec).size() + 1;
      out.push_back(std::move(rec));
    }
    return out;
  }();
  return r;
}

const std::string& page() {
  static const std::string p = [] {
    std::mt19937 rng(7);
    std::string s = "<html><head><title>Quillmar</title></head>\n<body>\n";
    // The limit counts raw bytes; the printed form is longer because quotes and line ends are
    // escaped, and the rates use that printed length.
    while (s.size() < 50000) {
      s += "<tr><td class=\"small\"><a href=\"inv_use.php?pwd=abc&which=3&whichitem=" +
           std::to_string(rng() % 10000) + "\">" + randomWords(rng, 4) + "</a></td></tr>\n";
    }
    return s;
  }();
  return p;
}

// Takes the bytes of one iteration and must run after the timing loop, when the iteration count is
// final. The MB counter is multiplied by the iterations and divided by the time: 2,000,000 bytes
// over 100 iterations in 0.5 s gives 2 * 100 / 0.5 = 400.
void setRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteRecords(benchmark::State& state) {
  const Records& r = records();
  std::string out;  // reused, as a caller appending to its own buffer would
  for (auto _ : state) {
    // showsPrec appends, so without this the text would grow each round and the size taken after
    // the loop would cover more than one iteration.
    out.clear();
    Qel::showsPrec(out, 0, r);
    benchmark::DoNotOptimize(out.data());
  }
  const size_t bytes = out.size();
  setRate(state, bytes);
}
BENCHMARK(BM_WriteRecords);

void BM_ReadRecords(benchmark::State& state) {
  // Printed before the loop so that only reading is timed. The value read back is destroyed inside
  // each iteration, so freeing it counts too.
  const std::string text = Qel::show(records());
  for (auto _ : state) {
    auto back = Qel::readMaybeAs<Records>(text);
    if (!back || back->size() != records().size()) state.SkipWithError("did not read back");
    benchmark::DoNotOptimize(back);
  }
  setRate(state, text.size());
}
BENCHMARK(BM_ReadRecords);

void BM_WritePage(benchmark::State& state) {
  const std::string& p = page();
  std::string out;
  for (auto _ : state) {
    out.clear();
    Qel::showsPrec(out, 0, p);
    benchmark::DoNotOptimize(out.data());
  }
  const size_t bytes = out.size();
  setRate(state, bytes);
}
BENCHMARK(BM_WritePage);

void BM_ReadPage(benchmark::State& state) {
  const std::string text = Qel::show(page());
  for (auto _ : state) {
    auto back = Qel::readMaybeAs<std::string>(text);
    if (!back || back->size() != page().size()) state.SkipWithError("did not read back");
    benchmark::DoNotOptimize(back);
  }
  setRate(state, text.size());
}
BENCHMARK(BM_ReadPage);

// A character's state as the game server's copy or a chat state file holds it: names
// of settings, flags and fight variables; values of numbers, words and small lists.
const std::string& stateText() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    static const char* kKinds[] = {"fight.", "setting ", "ascension flag ", "day.", "chat "};
    std::map<std::string, std::string> state;
    size_t size = 0;
    // The counter ends each name and makes every key unique, so emplace never drops an entry whose
    // size was already added.
    for (int i = 0; size < (1 << 20); ++i) {
      std::string name = kKinds[rng() % 5] + randomWords(rng, 1 + rng() % 2) + " " + std::to_string(i);
      std::string value;
      // A quarter of the values are numbers, a quarter printed lists, and the other half, cases 2
      // and 3, words.
      switch (rng() % 4) {
        case 0:
          value = std::to_string(rng() % 100000);
          break;
        case 1:
          value = Qel::show(std::vector<int64_t>{int64_t(rng() % 1000), int64_t(rng() % 1000), 7});
          break;
        default:
          value = randomWords(rng, 1 + rng() % 6);
      }
      size += Qel::show(name).size() + Qel::show(value).size() + 4;
      state.emplace(std::move(name), std::move(value));
    }
    return Qel::show(state);
  }();
  return text;
}

// Sums kept outside the benchmark because the table is printed after all runs. The library may
// call the benchmark several times while choosing an iteration count; times and rounds then grow
// together, so means and ratios stay valid.
struct SideBySide {
  double realisticSeconds = 0;
  std::vector<double> shapeSeconds;
  int64_t rounds = 0;
} gSideBySide;

void BM_AdversarialSideBySide(benchmark::State& state) {
  const std::string& realistic = stateText();
  static const std::vector<QelTest::PrintedShape> shapes = QelTest::adversarialPrintedShapes();
  // On a repeated call the size is unchanged, so the earlier sums survive.
  gSideBySide.shapeSeconds.resize(shapes.size());
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto back = Qel::readMaybeAs<std::map<std::string, std::string>>(realistic);
    // The clock is read before the check, and the result is freed only at the end of the round, so
    // neither counts as reading time.
    gSideBySide.realisticSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!back) state.SkipWithError("the state text did not read");
    benchmark::DoNotOptimize(back);
    for (size_t i = 0; i < shapes.size(); ++i) {
      auto t = Clock::now();
      const bool read = shapes[i].reads(shapes[i].text);
      gSideBySide.shapeSeconds[i] += std::chrono::duration<double>(Clock::now() - t).count();
      // Some shapes are meant to be refused, so accepting one of those is as much an error as
      // refusing a valid one.
      if (read != shapes[i].expected.has_value()) state.SkipWithError(shapes[i].name.c_str());
    }
    ++gSideBySide.rounds;
  }
  const double worst = *std::max_element(gSideBySide.shapeSeconds.begin(), gSideBySide.shapeSeconds.end());
  state.counters["worst_ratio"] = worst / gSideBySide.realisticSeconds;
}
BENCHMARK(BM_AdversarialSideBySide)->Unit(benchmark::kMillisecond);

void printSideBySide() {
  const SideBySide& r = gSideBySide;
  // Nothing was measured, for example when a filter left this benchmark out; the divisions below
  // need nonzero totals.
  if (r.rounds == 0 || r.realisticSeconds <= 0) return;
  const double n = static_cast<double>(r.rounds);
  // Supplies the names only; times are matched by index, so the list must come in the same order
  // on each call.
  static const std::vector<QelTest::PrintedShape> shapes = QelTest::adversarialPrintedShapes();
  std::printf("printed-form reader, 1 MB each, mean of %lld rounds:\n", static_cast<long long>(r.rounds));
  std::printf("  %-58s %8.3f ms\n", "realistic state text", 1e3 * r.realisticSeconds / n);
  double worst = 0;
  for (size_t i = 0; i < shapes.size() && i < r.shapeSeconds.size(); ++i) {
    // A sum of 0.6 s over 20 rounds prints as 30.000 ms. The ratio divides the sums directly,
    // since the round count cancels.
    std::printf("  %-58s %8.3f ms  ratio %.2f\n", shapes[i].name.c_str(), 1e3 * r.shapeSeconds[i] / n,
                r.shapeSeconds[i] / r.realisticSeconds);
    worst = std::max(worst, r.shapeSeconds[i]);
  }
  std::printf("worst adversarial shape / realistic text: %.2f (goal <= 5)\n", worst / r.realisticSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so anything left over is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printSideBySide();
  benchmark::Shutdown();
  return 0;
}
