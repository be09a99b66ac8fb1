// The run: folder names, plan, result and summary, manifest.json, progress,
// stop, and what happens when the run cannot go on.
#include "collect_fixture.h"

#include "base/json_io.h"

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::native_lines;
using fendrel::testing::read_all;
using fendrel::testing::write_all;

TEST(TopicSlug, FolderNames) {
  const std::string seventy_nine(79, 'a');
  std::string eighty_one_e;
  for (int i = 0; i < 81; ++i) eighty_one_e += "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  Summer   sale!! ", "Summer-sale!!"},
      {"a/b:c", "abc"},
      {"--Hello--World..", "Hello-World"},
      {"?*", "topic"},
      {"...", "topic"},
      {"", "topic"},
      {seventy_nine + " bcdef", seventy_nine + "-"},
      {"a\xE3\x80\x80\xC2\xA0"
       "b",
       "a-b"},  // ideographic and no-break space
      {"a - b", "a-b"},
      {eighty_one_e, eighty_one_e.substr(0, 160)},  // 80 characters, not bytes
      {"<Caf\xC3\xA9|\"Menu\">", "Caf\xC3\xA9Menu"},
  };
  for (const auto& [raw, slug] : cases) EXPECT_EQ(topic_slug(raw), slug) << raw;
}

TEST(PlanTotal, CountsFramesAndFonts) {
  EXPECT_EQ(Collector::plan_total({}, false), 1);
  EXPECT_EQ(Collector::plan_total({{"photos", 0}}, false), 1);
  EXPECT_EQ(Collector::plan_total({{"icons", 10}}, false), 16);
  EXPECT_EQ(Collector::plan_total({{"icons", 3}}, false), 6);
  EXPECT_EQ(Collector::plan_total({}, true), 5);
  EXPECT_EQ(Collector::plan_total(
                {{"photos", 2}, {"videos", 3}, {"icons", 8}, {"music", 1}, {"sfx", 4}}, true),
            2 + 3 + 8 + 1 + 4 + 6 + 5);
}

TEST(Clamp, HoldsCountsWithinTheCap) {
  EXPECT_EQ(Collector::_clamp(55), 40);
  EXPECT_EQ(Collector::_clamp(40), 40);
  EXPECT_EQ(Collector::_clamp(7), 7);
  EXPECT_EQ(Collector::_clamp(-3), 0);
  EXPECT_EQ(Collector::_clamp(9, 6), 6);
}

TEST(ResultSummary, Lines) {
  Result full;
  for (const auto& [kind, n] : std::vector<std::pair<std::string, int>>{{"photos", 12},
                                                                        {"videos", 3},
                                                                        {"icons", 8},
                                                                        {"music", 3},
                                                                        {"sfx", 5},
                                                                        {"fonts", 5},
                                                                        {"templates", 6}})
    full.add(kind, n, n);
  full.skipped = 4;
  full.failed = 2;
  EXPECT_EQ(full.summary(),
            "photos 12, videos 3, icons 8, music 3, sound effects 5, fonts 5, frames 6 "
            "(4 already there) - 2 could not be downloaded");
  EXPECT_EQ(full.downloaded(), 42);

  Result failed_only;
  failed_only.add("photos", 0, 5);
  failed_only.failed = 3;
  EXPECT_EQ(failed_only.summary(), "nothing new - 3 could not be downloaded");

  Result odd;
  odd.add("gifs", 1, 2);
  odd.add("gifs", 2, 2);
  odd.add("photos", 1, 1);
  odd.stopped = true;
  EXPECT_EQ(odd.summary(), "gifs 3, photos 1 - stopped");
  EXPECT_EQ(odd.asked.front(), (std::pair<std::string, long long>{"gifs", 4}));
  EXPECT_EQ(Result{}.summary(), "nothing new");
}

TEST(Keys, TrimmedAndMissingAreEmpty) {
  const Collector c({{"pexels", " \tabc \xE2\x80\x83"}, {"pixabay", ""}});
  EXPECT_EQ(c.key("pexels"), "abc");
  EXPECT_EQ(c.key("pixabay"), "");
  EXPECT_EQ(c.key("unsplash"), "");
}

using RunTest = CollectTest;

TEST_F(RunTest, EmptyRunMakesFoldersAndManifest) {
  Collector c = make({});
  const Result r = c.run(root(), "  Summer   sale ", "", {}, false);

  for (std::string_view dir : TOPIC_DIRS) EXPECT_TRUE(fs::is_directory(topic_dir() / dir)) << dir;
  EXPECT_EQ(r.topic_path, topic_dir());
  EXPECT_EQ(r.summary(), "nothing new");
  EXPECT_EQ(ticks, (std::vector<Tick>{{1, 1, ""}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Folder: " + topic_dir().string()}));
  EXPECT_EQ(fakes.total_requests(), 0u);

  const std::string text = read_all(topic_dir() / "manifest.json");
  const Json m = Json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, value] : m.items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"topic", "query", "created_at", "items", "updated_at"}));
  EXPECT_EQ(m["topic"], "Summer-sale");
  EXPECT_EQ(m["query"], "Summer   sale");  // the topic as typed, trimmed
  EXPECT_NE(text.find(native_lines("\n  \"items\": [],\n")), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(fs::exists(topic_dir() / "manifest.json.tmp"));
  EXPECT_EQ(r.total_items, 0);
}

TEST_F(RunTest, ManifestLayoutAndEntries) {
  serve_pexels_photos(2014422, 1);
  Collector c = make(only({"pexels"}));
  const Result r = c.run(root(), "Caf\xC3\xA9 \"Noir\"", "  latte art ", {{"photos", 1}}, false);
  ASSERT_EQ(r.downloaded(), 1);

  const std::string text = read_all(topic_dir("Caf\xC3\xA9-Noir") / "manifest.json");
  // Non-ASCII as itself, two blanks per level, ": " between name and value.
  EXPECT_EQ(
      text.rfind(
          native_lines("{\n  \"topic\": \"Caf\xC3\xA9-Noir\",\n  \"query\": \"latte art\",\n"), 0),
      0u)
      << text;
  EXPECT_NE(text.find(native_lines(
                "\n  \"items\": [\n    {\n      \"file\": \"backgrounds/pexels_2014422.jpg\",\n")),
            std::string::npos)
      << text;
  const Json entry = Json::parse(text)["items"][0];
  std::vector<std::string> names;
  for (const auto& [name, value] : entry.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"file", "source", "source_url", "author", "license",
                                             "downloaded_at"}));
  EXPECT_EQ(entry["source"], "pexels");
  EXPECT_EQ(entry["source_url"], "https://www.pexels.com/photo/brown-rocks-2014422/");
  EXPECT_EQ(entry["author"], "Joey Farina");
  EXPECT_EQ(entry["license"], "Pexels License");
  EXPECT_EQ(entry["downloaded_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(r.total_items, 1);
}

TEST_F(RunTest, SecondRunCountsFilesAlreadyThereAndRenewsTheRecord) {
  serve_pexels_photos(1, 3);
  {
    Collector c = make(only({"pexels"}));
    c.run(root(), "Summer sale", "", {{"photos", 3}}, false);
  }
  // Age the record, forget one file by hand, and add what we do not know.
  Json old = manifest();
  old["created_at"] = "2000-01-01T00:00:00Z";
  old["updated_at"] = "2000-01-01T00:00:00Z";
  old["items"][0]["note"] = "kept";
  old["items"].push_back("not an entry");
  old["extra"] = true;
  write_all(topic_dir() / "manifest.json", "\xEF\xBB\xBF" + old.dump(1));
  fs::remove(topic_dir() / "backgrounds" / "pexels_2.jpg");
  fakes.cdn.clear_requests();

  Collector c = make(only({"pexels"}));
  const Result r = c.run(root(), "Summer sale", "beach", {{"photos", 3}}, false);

  EXPECT_EQ(r.summary(), "photos 3 (2 already there)");
  EXPECT_EQ(fakes.cdn.requests().size(), 1u);  // only the deleted file
  const Json m = manifest();
  EXPECT_EQ(m["query"], "beach");
  EXPECT_NE(m["created_at"], "2000-01-01T00:00:00Z");
  EXPECT_NE(m["updated_at"], "2000-01-01T00:00:00Z");
  EXPECT_FALSE(m.contains("extra"));
  ASSERT_EQ(m["items"].size(), 4u);  // no second entry for the file fetched again
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m["items"][i], old["items"][i]) << i;
  EXPECT_EQ(m["items"][3], "not an entry");
  EXPECT_EQ(r.total_items, 4);
}

TEST_F(RunTest, BrokenManifestIsKeptAsideAndANewOneStarted) {
  fs::create_directories(topic_dir());
  const std::string hand_edited = "{\"items\": [ {\"file\": \"old.jpg\",} ]}";
  write_all(topic_dir() / "manifest.json.broken", "an earlier broken copy");
  write_all(topic_dir() / "manifest.json", hand_edited);
  serve_pexels_photos(7, 1);
  Collector c = make(only({"pexels"}));
  c.run(root(), "Summer sale", "", {{"photos", 1}}, false);
  const Json m = manifest();
  ASSERT_EQ(m["items"].size(), 1u);
  EXPECT_EQ(m["items"][0]["file"], "backgrounds/pexels_7.jpg");
  EXPECT_EQ(read_all(topic_dir() / "manifest.json.broken"), hand_edited);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "manifest.json was not valid JSON. It was kept as manifest.json.broken and "
                       "a new one was started."),
            1);
}

TEST_F(RunTest, UnusableManifestEndsTheRunBeforeAnyRequest) {
  for (const std::string& bytes : {std::string("[{\"file\": \"a.jpg\"}]"), std::string("\"text\""),
                                   std::string("{\"items\": [\"caf\xE9\"]}")}) {
    fs::create_directories(topic_dir());
    write_all(topic_dir() / "manifest.json", bytes);
    serve_pexels_photos(1, 1);
    Collector c = make(only({"pexels"}));
    EXPECT_THROW(c.run(root(), "Summer sale", "", {{"photos", 1}}, true), std::exception) << bytes;
    EXPECT_EQ(read_all(topic_dir() / "manifest.json"), bytes);
    EXPECT_EQ(fakes.total_requests(), 0u);
    EXPECT_TRUE(ticks.empty());
    EXPECT_EQ(c.result.topic_path, topic_dir());
  }
}

TEST_F(RunTest, FoldersThatCannotBeMadeEndTheRun) {
  write_all(root(), "a file where the assets root should be");
  Collector c = make(ALL_KEYS);
  const Result r = c.run(root(), "Summer sale", "", {{"photos", 3}}, true);
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].first, topic_dir().string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Could not create the folders: " + r.failures[0].second);
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(fakes.total_requests(), 0u);
  EXPECT_EQ(r.total_items, 0);
}

TEST_F(RunTest, ManifestThatCannotBeSavedIsLoggedAndTheRunEndsNormally) {
  fs::create_directories(topic_dir() / "manifest.json" / "blocker");
  serve_pexels_photos(1, 1);
  Collector c = make(only({"pexels"}));
  const Result r = c.run(root(), "Summer sale", "", {{"photos", 1}}, false);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.downloaded(), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Could not save manifest.json: ", 0) == 0;
  }));
  EXPECT_EQ(ticks.back(), (Tick{1, 1, ""}));
}

TEST_F(RunTest, StopDuringPhotosEndsTheRunButKeepsTheRecord) {
  serve_pexels_photos(1, 3);
  serve_pixabay_images(100, 3);
  fakes.cdn.handler("/pexels/2.jpeg", [this](const auto&, httplib::Response& res) {
    stop_flag = true;  // the user presses Stop while this file is on its way
    res.set_content(fake::bytes(100), "image/jpeg");
  });
  Collector c = make(ALL_KEYS);
  const Result r =
      c.run(root(), "Summer sale", "", {{"photos", 3}, {"videos", 2}, {"sfx", 2}}, true);

  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(fakes.pixabay.requests().size(), 0u);
  EXPECT_EQ(fakes.unsplash.requests().size(), 0u);
  EXPECT_EQ(fakes.freesound.requests().size(), 0u);
  EXPECT_EQ(fakes.fonts.requests().size(), 0u);
  EXPECT_TRUE(logged("Photos 1/3"));
  EXPECT_EQ(r.summary(), "photos 1 - stopped");
  EXPECT_EQ(manifest()["items"].size(), 1u);
  EXPECT_FALSE(fs::exists(topic_dir() / "backgrounds" / "pexels_2.jpg"));
  const int total = Collector::plan_total({{"photos", 3}, {"videos", 2}, {"sfx", 2}}, true);
  EXPECT_EQ(ticks.back(), (Tick{total, total, ""}));
}

TEST_F(RunTest, ProgressTotalIsFixedBeforeTheFirstRequest) {
  // Pexels loses three of twelve files, so Pixabay is asked for the rest: more
  // attempts than planned, and the bar never runs past its total.
  serve_pexels_photos(1, 12);
  for (int id : {2, 5, 9}) fakes.cdn.text("/pexels/" + std::to_string(id) + ".jpeg", "gone", 404);
  serve_pixabay_images(100, 3);
  Collector c = make(only({"pexels", "pixabay"}));
  const Counts counts{{"photos", 12}};
  const Result r = c.run(root(), "Summer sale", "", counts, false);

  const int total = Collector::plan_total(counts, false);
  ASSERT_EQ(ticks.size(), 12u + 3u + 1u);
  for (const Tick& t : ticks) {
    EXPECT_EQ(t.total, total);
    EXPECT_LE(t.done, total);
  }
  EXPECT_EQ(ticks.front(), (Tick{1, total, "pexels_1.jpg"}));
  EXPECT_EQ(ticks[14], (Tick{12, total, "pixabay_102.jpg"}));
  EXPECT_EQ(ticks.back(), (Tick{total, total, ""}));
  EXPECT_EQ(r.summary(), "photos 12 - 3 could not be downloaded");
}

TEST_F(RunTest, UnexpectedErrorStillRecordsWhatWasDownloaded) {
  serve_pexels_photos(1, 2);
  fakes.serve_fonts();
  // A folder where the first font should go: the file cannot be written.
  fs::create_directories(topic_dir() / "fonts" / "Inter-Regular.ttf" / "keep");
  Collector c = make(only({"pexels"}));
  EXPECT_THROW(c.run(root(), "Summer sale", "", {{"photos", 2}}, true), std::system_error);

  const Json m = manifest();
  ASSERT_EQ(m["items"].size(), 2u);
  EXPECT_EQ(m["items"][1]["file"], "backgrounds/pexels_2.jpg");
  EXPECT_TRUE(m.contains("updated_at"));
  EXPECT_EQ(c.result.downloaded(), 2);
  EXPECT_FALSE(c.result.stopped);
  EXPECT_TRUE(fs::is_directory(topic_dir() / "fonts" / "Inter-Regular.ttf" / "keep"));
  // The final progress report belongs to runs that end normally.
  EXPECT_NE(ticks.back().label, "");
}

TEST_F(RunTest, UnexpectedErrorWithAManifestThatCannotBeSaved) {
  serve_pexels_photos(1, 1);
  fakes.serve_fonts();
  fs::create_directories(topic_dir() / "fonts" / "Inter-Regular.ttf" / "keep");
  fs::create_directories(topic_dir() / "manifest.json" / "keep");
  Collector c = make(only({"pexels"}));
  EXPECT_THROW(c.run(root(), "Summer sale", "", {{"photos", 1}}, true), std::system_error);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Could not save manifest.json: ", 0) == 0;
  }));
  EXPECT_EQ(c.result.total_items, 0);
}

TEST_F(RunTest, UnexpectedErrorBeforeAnyDownloadWritesNothing) {
  fakes.serve_fonts();
  fs::create_directories(topic_dir() / "fonts" / "Inter-Regular.ttf" / "keep");
  Collector c = make({});
  EXPECT_THROW(c.run(root(), "Summer sale", "", {}, true), std::system_error);
  EXPECT_FALSE(fs::exists(topic_dir() / "manifest.json"));
}

}  // namespace
}  // namespace fendrel::collect::testing_support
