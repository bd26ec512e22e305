// Game data files: the refresh's parse-and-write over realistic synthetic inputs made
// here (an items file of 12,000 rows with the three consumption files, the recipes, a
// main source file with the semi-rare lines, a 400 KB choice-spoiler script, a 200 KB
// pulverize script and a 300 KB fax-bot list), served from memory through the data
// fetcher hook so that only parsing and writing count; and the message box on a 5 MB
// page.
//
// Figures: MB/s of input per step and for the whole refresh (update_data_files, the
// nine downloads and six cache files), and GB/s of page for the message box, each
// with `goal_ratio` = measured rate / goal (goals: 100 MB/s for the whole refresh,
// 1 GB/s for the message box; met when the ratio is 1 or more). The copy of the page
// (BM_PageCopyBaseline) is the floor the message box is measured against in the same
// run: `vs_copy` is the box's time over the copy's.
//
// The cache files go to a private folder under the system's temporary folder (or
// QUILLMAR_BENCH_DIR), each written through a temporary file that is flushed to disk,
// so a slow disk shows in the write share.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "HardcodedGameStuff/Addresses.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Download.h"
#include "HardcodedGameStuff/ItemsRecipes.h"
#include "HardcodedGameStuff/MessageBox.h"
#include "HardcodedGameStuff/Refresh.h"
#include "HardcodedGameStuff/ScriptLists.h"

namespace {

namespace gd = HardcodedGameStuff;

const char* const kWords[] = {"lucky",  "rabbit", "foot",     "Jarlsberg\xe9", "\"fancy\"", "hat",      "of",
                              "the",    "sword",  "shield",   "meat",          "potion",    "Cr\xe8me", "pants",
                              "stolen", "orcish", "mushroom", "spooky",        "wad",       "bottle",   "gin"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

struct Inputs {
  std::map<std::string, std::string> byFile;  // fixture name -> bytes
  size_t total = 0;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    std::mt19937 rng(2024);
    Inputs in;
    std::vector<std::string> names;
    std::string items = "1\n# Item descriptions: id\tdescid\timage\tname\tplural\n";
    for (int id = 1; id <= 12000; ++id) {
      std::string name =
          id == 4321 ? "Orcish Frat House blueprints" : words(rng, 2 + int(rng() % 3)) + " " + std::to_string(id);
      names.push_back(name);
      items += std::to_string(id) + "\t" + std::to_string(100000000 + rng() % 900000000) + "\titem" +
               std::to_string(id) + ".gif\t" + name + "\t" + name + "s\n";
    }
    in.byFile["itemdescs.txt"] = items;
    auto consumption = [&](const char* header, int rows) {
      std::string t = std::string("1\n# ") + header + "\n";
      for (int i = 0; i < rows; ++i) {
        t += names[rng() % names.size()] + "\t" + std::to_string(1 + rng() % 6) + "\t" +
             std::to_string(1 + rng() % 12) + "\tgood\t" + std::to_string(rng() % 10) + "-" +
             std::to_string(10 + rng() % 10) + "\t0\t0\t0\tnotes\n";
      }
      return t;
    };
    in.byFile["fullness.txt"] = consumption("name\tfullness\tlevel\tquality\tadv\tmus\tmys\tmox\tnotes", 900);
    in.byFile["inebriety.txt"] = consumption("name\tdrunkenness\tlevel\tquality\tadv\tmus\tmys\tmox\tnotes", 1100);
    in.byFile["spleenhit.txt"] = consumption("name\tspleen\tlevel\tquality\tadv\tmus\tmys\tmox\tnotes", 250);

    static const char* kMethods[] = {"ACOCK", "SCOCK", "MIX", "BSTILL", "MSTILL", "COOK", "SMITH", "PASTE"};
    std::string recipes = "3\n# product\tmethod\tingredients\n";
    for (int i = 0; i < 4000; ++i) {
      recipes += names[rng() % names.size()] + "\t" + kMethods[rng() % std::size(kMethods)];
      for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) recipes += "\t" + names[rng() % names.size()];
      recipes += "\n";
    }
    in.byFile["concoctions.txt"] = recipes;

    std::string source = "package client;\npublic class Main {\n  static final Object[][] ENCOUNTERS = {\n";
    while (source.size() < 300000) {
      if (rng() % 50 == 0) {
        source += "    { \"" + words(rng, 3) + "\", SEMIRARE },\n";
      } else {
        source += "    // " + words(rng, 6) + "\n    doSomething( \"" + words(rng, 2) + "\", NORMAL );\n";
      }
    }
    source += "    { \"All The Rave\", SEMIRARE },\n  };\n}\n";
    in.byFile["main-source.txt"] = source;

    std::string choice = "// ==UserScript==\n// @name spoilers\n// ==/UserScript==\nvar advOptions = {\n";
    for (int n = 1; choice.size() < 400000; ++n) {
      choice += "\t" + std::to_string(n) + ":[\"" + words(rng, 3) + "\"";
      for (int k = 0, m = 2 + int(rng() % 3); k < m; ++k) choice += ",\"" + words(rng, 2 + int(rng() % 4)) + "\"";
      choice += "],\n";
    }
    choice += "\t0:[\"last\"]\n};\nfunction spoil() { return advOptions; }\n";
    in.byFile["68727.user.js"] = choice;

    std::string pulverize = "// ==UserScript==\nvar worthless = ({\n";
    for (int i = 0; i < 2000; ++i)
      pulverize += std::string(i % 12 ? " " : "\n\t") + std::to_string(1000 + i) + ":1,";
    pulverize += "\n});\nvar groupList = ({\n";
    while (pulverize.size() < 200000) {
      pulverize += "\t" + std::to_string(rng() % 12000) + ":[" + std::to_string(rng() % 40) + "," +
                   std::to_string(rng() % 40) + "], " + std::to_string(rng() % 12000) + ":[" +
                   std::to_string(rng() % 40) + "],\n";
    }
    pulverize += "});\nvar groupNames = [\"Worthless\"";
    for (int g = 1; g < 40; ++g) pulverize += ", \"group " + std::to_string(g) + "\"";
    pulverize += "];\n";
    in.byFile["67792.user.js"] = pulverize;

    std::string fax = "<?xml version=\"1.0\"?>\n<faxbot>\n<monsterlist>\n";
    while (fax.size() < 300000) {
      std::string m = words(rng, 2);
      fax += "<monsterdata>\n<name>" + m + "</name>\n<actual_name>" + m + "</actual_name>\n<command>" + m +
             "</command>\n<category>" + words(rng, 1) + "</category>\n</monsterdata>\n";
    }
    fax += "</monsterlist>\n</faxbot>\n";
    in.byFile["faxbot.xml"] = fax;

    for (const auto& [name, bytes] : in.byFile) in.total += bytes.size();
    return in;
  }();
  return in;
}

// The fetcher serving `inputs()` by URL: mirror addresses only.
void installFetcher() {
  // Shared, so that copying the fetcher (once per fetch) copies no input.
  auto byUrl = std::make_shared<std::map<std::string, std::string>>();
  const std::string mirror = gd::mirror_folder_url();
  for (const auto& [name, bytes] : inputs().byFile) {
    std::string file = name == "main-source.txt" ? gd::main_source_file_name() : name;
    (*byUrl)[mirror + file] = bytes;
  }
  gd::set_data_fetcher_for_testing([byUrl](const std::string& url) {
    auto it = byUrl->find(url);
    if (it == byUrl->end()) throw std::runtime_error("not served: " + url);
    return it->second;  // one copy, as a reply body would be made
  });
}

// A private working directory for the cache files, made once.
void enterWorkDir() {
  static const bool entered = [] {
    const char* base = std::getenv("QUILLMAR_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                        "quillmar-bench-gamedata-XXXXXX")
                           .string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    std::filesystem::current_path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::current_path();
      std::filesystem::current_path(dir.parent_path());
      std::filesystem::remove_all(dir, ec);
    });
    installFetcher();
    return true;
  }();
  (void)entered;
}

size_t inputSize(std::initializer_list<const char*> files) {
  size_t n = 0;
  for (const char* f : files) n += inputs().byFile.at(f).size();
  return n;
}

void setRates(benchmark::State& state, size_t bytes, double goalBytesPerSecond = 0) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  if (goalBytesPerSecond > 0) {
    state.counters["goal_ratio"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(bytes) / goalBytesPerSecond,
        benchmark::Counter::kIsRate);
  }
}

void BM_Items(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_items_cache(gd::download_itemdescs());
  setRates(state, inputSize({"itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt"}));
}
BENCHMARK(BM_Items)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recipes(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_recipes_cache();
  setRates(state, inputSize({"concoctions.txt"}));
}
BENCHMARK(BM_Recipes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Semirares(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_semirares_cache();
  setRates(state, inputSize({"main-source.txt"}));
}
BENCHMARK(BM_Semirares)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChoiceSpoilers(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_choice_spoilers_cache();
  setRates(state, inputSize({"68727.user.js"}));
}
BENCHMARK(BM_ChoiceSpoilers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PulverizeGroups(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_pulverize_groups_cache();
  setRates(state, inputSize({"67792.user.js"}));
}
BENCHMARK(BM_PulverizeGroups)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FaxbotMonsterlist(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_faxbot_monsterlist_cache();
  setRates(state, inputSize({"faxbot.xml"}));
}
BENCHMARK(BM_FaxbotMonsterlist)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeRefresh(benchmark::State& state) {
  enterWorkDir();
  for (auto _ : state) gd::update_data_files();
  setRates(state, inputs().total, 100e6);
  size_t written = 0;
  for (const char* f : {gd::kItemsFile, gd::kRecipesFile, gd::kSemirareFile, gd::kChoiceSpoilersFile,
                        gd::kPulverizeGroupsFile, gd::kFaxbotMonsterlistFile})
    written += std::filesystem::file_size(f);
  state.counters["output_MB"] = static_cast<double>(written) / 1e6;
}
BENCHMARK(BM_WholeRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& bigPage() {
  static const std::string page = [] {
    std::mt19937 rng(5);
    std::string p = "<html><head><title>Game</title></head><body>\n<div style='overflow: auto'><center><table>\n";
    while (p.size() < 5 * 1000 * 1000) {
      p += "<tr><td class=small><a href=\"inv_use.php?pwd=abc&which=3&whichitem=" + std::to_string(rng() % 10000) +
           "\">" + words(rng, 4) + "</a></td></tr>\n";
    }
    p += "</table></center></div></body></html>\n";
    return p;
  }();
  return page;
}

double copySeconds = 0, boxSeconds = 0;

void BM_PageCopyBaseline(benchmark::State& state) {
  const std::string& page = bigPage();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out;
    out.reserve(page.size() + 100);
    out.append(page);
    benchmark::DoNotOptimize(out.data());
  }
  copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  setRates(state, page.size());
}
BENCHMARK(BM_PageCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessageBox(benchmark::State& state) {
  const std::string& page = bigPage();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out = gd::add_error_message_to_page("Error: something went wrong", page);
    benchmark::DoNotOptimize(out.data());
  }
  boxSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
  setRates(state, page.size(), 1e9);
  if (copySeconds > 0) state.counters["vs_copy"] = boxSeconds / copySeconds;
}
BENCHMARK(BM_MessageBox)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
