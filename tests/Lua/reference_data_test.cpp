// The reference-data host functions over the game data's golden cache files and over
// files made for one case: the tables they give, the item index of a session, and the
// failures of missing and broken files.
#include <gtest/gtest.h>

#include <fstream>

#include "HardcodedGameStuff/CacheFiles.h"
#include "HookFixture.h"
#include "Lua/ReferenceData.h"
#include "Qel/Printed.h"

using namespace luatest;

namespace {

namespace gd = HardcodedGameStuff;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUILLMAR_TEST_DIR) + "/HardcodedGameStuff/fixtures/golden/" + name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ReferenceData : public HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    gd::write_cache_file(gd::kFaxbotMonsterlistFile, golden("faxbot-monsterlist"));
    gd::write_cache_file(gd::kPulverizeGroupsFile, golden("pulverize-groups"));
    gd::write_cache_file(gd::kChoiceSpoilersFile, golden("choice-spoilers"));
    gd::write_cache_file(gd::kSemirareFile, golden("semirares"));
    gd::write_cache_file(gd::kItemsFile, golden("items"));
  }
  std::string probe(const std::vector<std::string>& expressions, QelTest::SessionFixture* s = nullptr) {
    std::string result;
    capturedStdout([&] { result = runProbe("printer", expressions, "", &(s ? s : fx)->ref); });
    return result;
  }
  std::vector<std::string> luaLog() {
    fx->runLogActions();
    std::vector<std::string> out;
    for (const auto& line : fx->logLines("lua-log.txt"))
      if (line.find("] get_") != std::string::npos) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }
};

TEST_F(ReferenceData, TheFourListsFromTheGoldenFiles) {
  EXPECT_EQ(
      probe({"get_faxbot_monsterlist()", "get_pulverize_groups()", "get_fallback_choicespoilers()",
             "get_semirare_encounters()", "get_fallback_choicespoilers()['5']",
             "get_semirare_encounters('extra', 1)[1]"}),
      probeLines({
          "ok:{[1]={category=\"Underwater\",command=\"blooper\",description=\"Blooper\",name=\"blooper\"},"
          "[2]={category=\"\",command=\"cafeghost\",description=\"Caf\xe9 \\\"ghost\\\" 5\",name=\"caf\xe9 ghost\"}}",
          "ok:{[1]={items={[1]=true,[2]=true,[3]=true,[10]=true,[13]=true},label=\"Worthless\"},"
          "[2]={items={[11]=true},label=\"Twinkly\"},[3]={items={[12]=true},label=\"worthless\"}}",
          "ok:{[5]={[1]=\"Enter the cave\",[2]=\"Don't enter the cave\"},"
          "[7]={[1]=\"Put your hand in the depression\",[2]=\"Leave\"},[9]={},"
          "[15]={[1]=\"A \\\"quoted\\\" option\",[2]=\"Back\\\\slash\",[3]=\"caf\xe9"
          "2\"}}",
          "ok:{[1]=\"All The Rave\",[2]=\"Bad Medicine is What You Need\",[3]=\"The \\\\\\\"Quote\\\\\\\" Room\","
          "[4]=\"Caf\xe9"
          "9\"}",
          "ok:nil",
          "ok:\"All The Rave\"",
      }));
  EXPECT_EQ(luaLog(), (std::vector<std::string>{"get_faxbot_monsterlist", "get_pulverize_groups",
                                                "get_fallback_choicespoilers", "get_semirare_encounters",
                                                "get_fallback_choicespoilers", "get_semirare_encounters"}));
}

TEST_F(ReferenceData, EdgesOfTheListFiles) {
  gd::write_cache_file(gd::kFaxbotMonsterlistFile, "[[(\"name\",\"a\"),(\"extra\",\"x\"),(\"name\",\"b\")]]");
  gd::write_cache_file(gd::kPulverizeGroupsFile, "[(\"None\",[]),(\"G\",[5,5]),(\"G\",[6])]");
  gd::write_cache_file(gd::kChoiceSpoilersFile,
                       "[[(\"choice number\",\"007\"),(\"spoilers\",\"[\\\"a\\\"]\")],"
                       "[(\"spoilers\",\"[\\\"first\\\"]\"),(\"choice number\",\"3\")],"
                       "[(\"choice number\",\"3\"),(\"spoilers\",\"[\\\"later\\\"]\"),(\"spoilers\",\"x\")]]");
  gd::write_cache_file(gd::kSemirareFile, "[]");
  EXPECT_EQ(probe({"get_faxbot_monsterlist()", "get_pulverize_groups()", "get_fallback_choicespoilers()",
                   "get_semirare_encounters()"}),
            probeLines({"ok:{[1]={extra=\"x\",name=\"b\"}}",
                        "ok:{[1]={items={},label=\"None\"},[2]={items={[5]=true},label=\"G\"},"
                        "[3]={items={[6]=true},label=\"G\"}}",
                        "ok:{[3]={[1]=\"later\"},[7]={[1]=\"a\"}}", "ok:{}"}));
  for (const char* path : {gd::kFaxbotMonsterlistFile, gd::kPulverizeGroupsFile, gd::kChoiceSpoilersFile})
    gd::write_cache_file(path, "[]");
  EXPECT_EQ(probe({"get_faxbot_monsterlist()", "get_pulverize_groups()", "get_fallback_choicespoilers()"}),
            probeLines({"ok:{}", "ok:{}", "ok:{}"}));
}

TEST_F(ReferenceData, BadChoiceSpoilersEndTheCallWithTheRecord) {
  const std::vector<std::pair<std::string, std::string>> kBad[] = {
      {{"choice number", "x"}, {"spoilers", "[]"}},
      {{"choice number", "12.0"}, {"spoilers", "[]"}},
      {{"choice number", "4"}, {"spoilers", "not a list"}},
      {{"spoilers", "[]"}},
      {{"choice number", "4"}},
  };
  for (const auto& record : kBad) {
    std::vector<Qel::FormParams> records{{{"choice number", "1"}, {"spoilers", "[\"ok\"]"}}, record};
    gd::write_cache_file(gd::kChoiceSpoilersFile, Qel::show(records));
    EXPECT_EQ(probe({"get_fallback_choicespoilers()"}),
              "error:" + Qel::InternalError("Invalid choice spoiler, id: " + Qel::show(record)).printed())
        << Qel::show(record);
  }
}

TEST_F(ReferenceData, MissingAndBrokenFilesAreErrorsUntilTheFileIsThere) {
  std::filesystem::remove(gd::kSemirareFile);
  gd::write_cache_file(gd::kPulverizeGroupsFile, "[(\"Truncated\",[1,");
  gd::write_cache_file(gd::kFaxbotMonsterlistFile, "[[(\"name\",\"a\")]] trailing");
  gd::write_cache_file(gd::kChoiceSpoilersFile, "");
  std::string result;
  std::string console = capturedStdout([&] {
    result = runProbe("printer", {"get_semirare_encounters()", "get_pulverize_groups()",
                                  "get_faxbot_monsterlist()", "get_fallback_choicespoilers()"});
  });
  EXPECT_EQ(result, probeLines({"error:cannot open cache/data/semirares: No such file or directory",
                                "error:InternalError \"Error parsing cache file: cache/data/pulverize-groups\"",
                                "error:InternalError \"Error parsing cache file: cache/data/faxbot-monsterlist\"",
                                "error:InternalError \"Error parsing cache file: cache/data/choice-spoilers\""}));
  EXPECT_EQ(
      console,
      "quillmar-lua error in get_semirare_encounters: cannot open cache/data/semirares: No such file or directory\n"
      "quillmar-lua error in get_pulverize_groups: InternalError \"Error parsing cache file: "
      "cache/data/pulverize-groups\"\n"
      "quillmar-lua error in get_faxbot_monsterlist: InternalError \"Error parsing cache file: "
      "cache/data/faxbot-monsterlist\"\n"
      "quillmar-lua error in get_fallback_choicespoilers: InternalError \"Error parsing cache file: "
      "cache/data/choice-spoilers\"\n");
  EXPECT_TRUE(luaLog().empty());
  // The same (cached) interpreter sees the files once they are there.
  gd::write_cache_file(gd::kSemirareFile, "[\"Back\"]");
  for (const char* path : {gd::kPulverizeGroupsFile, gd::kFaxbotMonsterlistFile, gd::kChoiceSpoilersFile})
    gd::write_cache_file(path, "[]");
  EXPECT_EQ(cached(), 1u);
  EXPECT_EQ(pageOf(Lua::run_printer_hook(fx->ref, uri("/a"), uri("/a"), pageArg(""), {})),
            probeLines({"ok:{[1]=\"Back\"}", "ok:{}", "ok:{}", "ok:{}"}));
}

// ---------------------------------------------------------------------------------
// Item lookups.

TEST_F(ReferenceData, ItemsByIdAndByName) {
  const std::string pie = "ok:{fullness=\"3\",id=\"42\",name=\"Cherry Pie\",spleen=\"-3\"}";
  EXPECT_EQ(
      probe({
          "get_item_data_by_id(42)",
          "get_item_data_by_id('42')",
          "get_item_data_by_id(42.9)",
          "get_item_data_by_name('Cherry Pie')",
          "get_item_data_by_name('cherry pie')",
          "get_item_data_by_name('Caf\\2331 latte').id",
          "get_item_data_by_name('cold \"fancy\" beer\\\\backslash').drunkenness",
          "get_item_data_by_name('odd\\14Hat').id",
          "get_item_data_by_id(999)",
          "get_item_data_by_id('abc')",
          "get_item_data_by_id({})",
          "get_item_data_by_id()",
          "get_item_data_by_id(1e300)",
          "get_item_data_by_id(2^63)",
          "get_item_data_by_name(123)",
          "get_item_data_by_name({})",
          "get_item_data_by_name()",
          "(function() local a = get_item_data_by_id(1) a.name = 'changed' return get_item_data_by_id(1).name end)()",
      }),
      probeLines({pie, pie, pie, pie, "ok:", "ok:\"44\"", "ok:\"4\"", "ok:\"45\"",
                  "ok:", "ok:", "ok:", "ok:", "ok:", "ok:", "ok:", "ok:", "ok:", "ok:\"seal-clubbing club\""}));
}

TEST_F(ReferenceData, TheIndexIsBuiltOncePerSession) {
  EXPECT_EQ(probe({"get_item_data_by_id(1).name"}), "ok:\"seal-clubbing club\"");
  const std::string replaced = "[[(\"name\",\"new club\"),(\"id\",\"1\")]]";
  gd::write_cache_file(gd::kItemsFile, replaced);
  EXPECT_EQ(probe({"get_item_data_by_id(1).name", "get_item_data_by_name('new club')"}),
            probeLines({"ok:\"seal-clubbing club\"", "ok:"}));
  // Another session builds its own index from the file as it is now.
  QelTest::SessionFixture* other = newSession("second");
  EXPECT_EQ(probe({"get_item_data_by_id(1).name"}, other), "ok:\"new club\"");
}

TEST_F(ReferenceData, AFailedBuildKeepsNothing) {
  std::filesystem::remove(gd::kItemsFile);
  EXPECT_EQ(probe({"get_item_data_by_id(1)"}), "error:cannot open cache/data/items: No such file or directory");
  gd::write_cache_file(gd::kItemsFile, "[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\"");
  EXPECT_EQ(probe({"get_item_data_by_name('a')"}),
            "error:InternalError \"Error parsing cache file: cache/data/items\"");
  gd::write_cache_file(gd::kItemsFile, "[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\"),(\"id\",\"x\")]]");
  EXPECT_EQ(probe({"get_item_data_by_id(1)"}),
            "error:InternalError \"Item without a readable id in cache/data/items: [(\\\"name\\\",\\\"b\\\"),"
            "(\\\"id\\\",\\\"x\\\")]\"");
  gd::write_cache_file(gd::kItemsFile, "[[(\"id\",\"1\")]]");
  EXPECT_EQ(probe({"get_item_data_by_id(1)"}),
            "error:InternalError \"Item without a name in cache/data/items: [(\\\"id\\\",\\\"1\\\")]\"");
  EXPECT_EQ(fx->session->itemDataCache->read(), nullptr);
  // An unreadable argument does not consult the item data at all.
  EXPECT_EQ(probe({"get_item_data_by_id({})", "get_item_data_by_name()"}), probeLines({"ok:", "ok:"}));
  gd::write_cache_file(gd::kItemsFile,
                       "[[(\"name\",\"a\"),(\"id\",\"42\")],[(\"name\",\"b\"),(\"id\",\"42\")],"
                       "[(\"name\",\"b\"),(\"id\",\" 7\"),(\"id\",\"8\")]]");
  // The index takes the first "id" pair (" 7" reads as 7); the pushed table keeps the
  // later value of a repeated key, as every pair list does.
  EXPECT_EQ(probe({"get_item_data_by_id(42).name", "get_item_data_by_name('b').id", "get_item_data_by_id(7).name",
                   "get_item_data_by_id(8)"}),
            probeLines({"ok:\"b\"", "ok:\"8\"", "ok:\"b\"", "ok:"}));
  EXPECT_NE(fx->session->itemDataCache->read(), nullptr);
}

TEST(ItemData, ParseKeepsFileOrderAndTheLaterKeyWins) {
  Lua::ItemData data = Lua::parse_item_data(golden("items"));
  EXPECT_EQ(data->records, 8u);
  ASSERT_NE(data->findById(48), nullptr);
  EXPECT_EQ(data->findById(48)->pairs(), (Qel::FormParams{{"name", "leading blank id"}, {"id", "48"}}));
  EXPECT_EQ(data->findByName("Five Fielder"), data->findById(50));
  EXPECT_EQ(data->findById(2), nullptr);
  EXPECT_THROW(Lua::parse_item_data("[[(\"name\",\"a\")]]"), Qel::InternalError);
  // Repeated names and ids: each key finds the latest record that has it.
  const Qel::FormParams a1{{"name", "a"}, {"id", "1"}}, a2{{"name", "a"}, {"id", "2"}},
      b1{{"name", "b"}, {"id", "1"}}, a3{{"name", "a"}, {"id", "3"}}, c2{{"name", "c"}, {"id", "2"}};
  struct Case {
    std::vector<Qel::FormParams> file;
    std::vector<std::pair<int64_t, const Qel::FormParams*>> ids;  // null: not found
    std::vector<std::pair<std::string, const Qel::FormParams*>> names;
  };
  const Case kCases[] = {
      {{a1, a2}, {{1, &a1}, {2, &a2}}, {{"a", &a2}}},
      {{a1, b1, a2}, {{1, &b1}, {2, &a2}}, {{"a", &a2}, {"b", &b1}}},
      {{a1, a2, a3}, {{1, &a1}, {2, &a2}, {3, &a3}}, {{"a", &a3}}},
      {{a2, c2, a3}, {{2, &c2}, {3, &a3}}, {{"a", &a3}, {"c", &c2}}},
  };
  for (const auto& c : kCases) {
    Lua::ItemData d = Lua::parse_item_data(Qel::show(c.file));
    for (const auto& [id, record] : c.ids) {
      ASSERT_NE(d->findById(id), nullptr) << Qel::show(c.file) << " id " << id;
      EXPECT_EQ(d->findById(id)->pairs(), *record) << Qel::show(c.file) << " id " << id;
    }
    for (const auto& [name, record] : c.names) {
      ASSERT_NE(d->findByName(name), nullptr) << Qel::show(c.file) << " " << name;
      EXPECT_EQ(d->findByName(name)->pairs(), *record) << Qel::show(c.file) << " " << name;
    }
  }
}

}  // namespace
