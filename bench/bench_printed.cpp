// Printed form: writing and reading a cache-file-like list of records (about 1 MB of
// printed text, with escapes) and a 50 KB page-like text. MB/s counts printed bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Qel/Printed.h"

namespace {

using Record = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
using Records = std::vector<Record>;

// Words of game data: plain ASCII mostly; a third of them hold UTF-8 (escaped as
// decimal), quotes, backslashes, tabs or line ends.
std::string randomWords(std::mt19937& rng, int words) {
  static const char* kWords[] = {"the",    "adventurer", "crème brûlée", "\"fancy\"",
                                 "hat",    "of",         "C:\\path",     "line\nbreak",
                                 "12",     "sword",      "Jörmungandr",  "tab\there",
                                 "shield", "meat",       "potion",       "lucky",
                                 "rabbit", "foot",       "pants",        "mushroom"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return s;
}

const Records& records() {
  static const Records r = [] {
    std::mt19937 rng(42);
    Records out;
    size_t size = 0;
    while (size < 1000000) {
      Record rec;
      rec.first = randomWords(rng, 3);
      for (int i = 0; i < 6; ++i)
        rec.second.emplace_back(randomWords(rng, 1), randomWords(rng, 1 + rng() % 8));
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
    while (s.size() < 50000) {
      s += "<tr><td class=\"small\"><a href=\"inv_use.php?pwd=abc&which=3&whichitem=" +
           std::to_string(rng() % 10000) + "\">" + randomWords(rng, 4) + "</a></td></tr>\n";
    }
    return s;
  }();
  return p;
}

void setRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteRecords(benchmark::State& state) {
  const Records& r = records();
  std::string out;  // reused, as a caller appending to its own buffer would
  for (auto _ : state) {
    out.clear();
    Qel::showsPrec(out, 0, r);
    benchmark::DoNotOptimize(out.data());
  }
  const size_t bytes = out.size();
  setRate(state, bytes);
}
BENCHMARK(BM_WriteRecords);

void BM_ReadRecords(benchmark::State& state) {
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

}  // namespace

BENCHMARK_MAIN();
