// The kinds and their sources against fakes that speak each service's reply
// shape: what is asked, in which order, with which headers, what is saved
// under which name, and how odd replies are survived.
#include "collect_fixture.h"

#include "config/version.h"
#include "tests/support/raw_server.h"

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::RawServer;
using fendrel::testing::read_all;
using fendrel::testing::Recorded;
using fendrel::testing::write_all;
using Names = std::vector<std::string>;

using SourcesTest = CollectTest;

const std::string WORDS = "caf\xC3\xA9 & cr\xC3\xA8me 1/2";
const std::string WORDS_ENCODED = "caf%C3%A9+%26+cr%C3%A8me+1%2F2";

TEST_F(SourcesTest, PhotosFallThroughToTheNextSource) {
  serve_pexels_photos(1, 12);
  for (int id : {2, 5, 9}) fakes.cdn.text("/pexels/" + std::to_string(id) + ".jpeg", "", 500);
  serve_pixabay_images(100, 3);
  fakes.unsplash.json("/search/photos", fake::unsplash_page(Json::array()));
  Collector c = make(ALL_KEYS);
  const Result r = c.run(root(), "Summer sale", WORDS, {{"photos", 12}}, false);

  const auto pexels = fakes.pexels.requests("/v1/search");
  ASSERT_EQ(pexels.size(), 1u);
  EXPECT_EQ(pexels[0].param_names(), (Names{"query", "per_page"}));
  EXPECT_EQ(pexels[0].param("query"), WORDS_ENCODED);
  EXPECT_EQ(pexels[0].param("per_page"), "12");
  EXPECT_EQ(pexels[0].header("Authorization"), "PEXELS-SENTINEL-KEY");
  EXPECT_EQ(pexels[0].header("User-Agent"), version::USER_AGENT);

  const auto pixabay = fakes.pixabay.requests("/api/");
  ASSERT_EQ(pixabay.size(), 1u);
  EXPECT_EQ(pixabay[0].param_names(), (Names{"key", "q", "image_type", "per_page", "safesearch"}));
  EXPECT_EQ(pixabay[0].target, "/api/?key=PIXABAY-SENTINEL-KEY&q=" + WORDS_ENCODED +
                                   "&image_type=photo&per_page=3&safesearch=true");
  EXPECT_FALSE(pixabay[0].has_header("Authorization"));
  EXPECT_EQ(fakes.unsplash.requests().size(), 0u);

  // The files are on another host, over plain http: no key goes there.
  for (const Recorded& d : fakes.cdn.requests())
    EXPECT_FALSE(d.has_header("Authorization")) << d.path;
  EXPECT_TRUE(logged("Photos 12/12"));
  EXPECT_EQ(r.summary(), "photos 12 - 3 could not be downloaded");
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "pixabay_101.jpg"));
  const Json m = manifest();
  ASSERT_EQ(m["items"].size(), 12u);
  EXPECT_EQ(m["items"][11],
            (Json{{"file", "backgrounds/pixabay_102.jpg"},
                  {"source", "pixabay"},
                  {"source_url", "https://pixabay.com/en/blossom-bloom-flower-102/"},
                  {"author", "Josch13"},
                  {"license", "Pixabay Content License"},
                  {"downloaded_at", m["items"][11]["downloaded_at"]}}));
}

TEST_F(SourcesTest, FortyPhotosAskPexelsForThirtyThenPixabayForTen) {
  serve_pexels_photos(1, 30);
  serve_pixabay_images(100, 10);
  Collector c = make(ALL_KEYS);
  c.run(root(), "Summer sale", "", {{"photos", 55}}, false);
  EXPECT_EQ(fakes.pexels.requests()[0].param("per_page"), "30");
  EXPECT_EQ(fakes.pixabay.requests()[0].param("per_page"), "10");
  EXPECT_EQ(fakes.unsplash.requests().size(), 0u);
  EXPECT_TRUE(logged("Photos 40/40"));
}

TEST_F(SourcesTest, OnlyAnUnsplashKey) {
  Json results = Json::array();
  for (const char* id : {"eOLpJytrbsQ", "Dwu85P9SOIk"}) {
    results.push_back(
        fake::unsplash_photo(id, fakes.cdn.url(std::string("/u/") + id),
                             fakes.unsplash.url(std::string("/photos/") + id + "/download")));
    fakes.cdn.file(std::string("/u/") + id, fake::bytes(64));
  }
  fakes.unsplash.json("/search/photos", fake::unsplash_page(std::move(results)));
  fakes.unsplash.text("/photos/eOLpJytrbsQ/download", "down", 500);  // ignored
  fakes.unsplash.json("/photos/Dwu85P9SOIk/download", Json{{"url", "https://x"}});
  fs::create_directories(topic_dir() / "backgrounds");
  write_all(topic_dir() / "backgrounds" / "unsplash_Dwu85P9SOIk.jpg", "already");

  Collector c = make(only({"unsplash"}));
  const Result r =
      c.run(root(), "Summer sale", "", {{"photos", 2}, {"videos", 1}, {"icons", 2}}, false);

  const auto search = fakes.unsplash.requests("/search/photos");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].param_names(), (Names{"query", "per_page"}));
  EXPECT_EQ(search[0].param("query"), "Summer+sale");
  EXPECT_EQ(search[0].header("Authorization"), "Client-ID UNSPLASH-SENTINEL-KEY");
  for (const char* id : {"eOLpJytrbsQ", "Dwu85P9SOIk"}) {
    const auto ping = fakes.unsplash.requests(std::string("/photos/") + id + "/download");
    ASSERT_EQ(ping.size(), 1u) << id;  // also for the file already there
    EXPECT_FALSE(ping[0].has_header("Authorization")) << "plain http";
  }
  ASSERT_EQ(fakes.cdn.requests().size(), 1u);
  EXPECT_FALSE(fakes.cdn.requests()[0].has_header("Authorization"));
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.summary(), "photos 2 (1 already there)");
  EXPECT_EQ(lines, (std::vector<std::string>{"Folder: " + topic_dir().string(), "Photos 2/2",
                                             "Videos: add a Pexels or Pixabay key in Settings.",
                                             "Icons: add a Pixabay key in Settings."}));
  const Json entry = manifest()["items"][0];
  EXPECT_EQ(entry["file"], "backgrounds/unsplash_eOLpJytrbsQ.jpg");
  EXPECT_EQ(entry["source_url"], "https://unsplash.com/photos/eOLpJytrbsQ");
  EXPECT_EQ(entry["author"], "Jeff Sheldon");
  EXPECT_EQ(entry["license"], "Unsplash License");
}

TEST_F(SourcesTest, NoKeysGiveHintsAndNoRequests) {
  Collector c = make({{"pexels", "  "}});
  const Result r =
      c.run(root(), "Summer sale", "",
            {{"photos", 1}, {"videos", 1}, {"icons", 1}, {"music", 1}, {"sfx", 1}}, false);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Folder: " + topic_dir().string(),
                "Photos: add a Pexels, Pixabay or Unsplash key in Settings.",
                "Videos: add a Pexels or Pixabay key in Settings.",
                "Icons: add a Pixabay key in Settings.",
                "Music: add a Jamendo client id in Settings. The folder was created anyway.",
                "Sound effects: add a Freesound key in Settings. The folder was created anyway.",
            }));
  EXPECT_EQ(fakes.total_requests(), 0u);
  EXPECT_TRUE(r.got.empty());
  EXPECT_EQ(ticks, (std::vector<Tick>{{6, 6, ""}}));
}

TEST_F(SourcesTest, PexelsVideoFileChoice) {
  struct Case {
    std::vector<std::pair<int, std::string>> files;
    std::string chosen;  // empty: the video is skipped
  };
  const std::vector<Case> cases{
      {{{720, "a"}, {1280, "b"}, {1920, "c"}}, "b"},
      {{{960, "a"}, {720, "b"}}, "b"},
      {{{2560, "a"}, {320, "b"}, {3840, "c"}}, ""},
      {{{639, "a"}, {640, "b"}, {1921, "c"}}, "b"},
      {{{1920, "a"}, {1080, "b"}}, "a"},
  };
  Json videos = Json::array();
  long long id = 1;
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> files;
    for (const auto& [w, name] : c.files) {
      const std::string path = "/v/" + std::to_string(id) + name;
      files.emplace_back(w, fakes.cdn.url(path));
      fakes.cdn.file(path, fake::bytes(64));
    }
    videos.push_back(fake::pexels_video(id++, files));
  }
  // Odd entries: a width as text counts, one without a width or link does not.
  Json odd = fake::pexels_video(id, {{1280, fakes.cdn.url("/v/odd")}});
  odd["video_files"] = Json::array({"x", Json{{"link", fakes.cdn.url("/v/nowidth")}},
                                    Json{{"width", 1280}, {"link", nullptr}},
                                    Json{{"width", "1280"}, {"link", fakes.cdn.url("/v/text")}}});
  fakes.cdn.file("/v/text", fake::bytes(64));
  videos.push_back(odd);
  Json object_files = fake::pexels_video(++id, {});
  object_files["video_files"] = Json{{"link", fakes.cdn.url("/v/x")}, {"width", 1280}};
  videos.push_back(object_files);
  fakes.pexels.json("/videos/search", fake::pexels_videos_page(videos));

  Collector c = make(only({"pexels"}));
  c.run(root(), "Summer sale", "", {{"videos", 9}}, false);

  EXPECT_EQ(fakes.pexels.requests("/videos/search")[0].param_names(), (Names{"query", "per_page"}));
  EXPECT_EQ(fakes.pexels.requests("/videos/search")[0].param("per_page"), "9");
  Names fetched;
  for (const Recorded& d : fakes.cdn.requests()) fetched.push_back(d.path);
  EXPECT_EQ(fetched, (Names{"/v/1b", "/v/2b", "/v/4b", "/v/5a", "/v/text"}));
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "pexels_video_1.mp4"));
  EXPECT_TRUE(logged("Videos 5/9"));
  EXPECT_EQ(manifest()["items"][0]["author"], "Pat Whelen");
  EXPECT_EQ(manifest()["items"][0]["source_url"], "https://www.pexels.com/video/water-1/");
}

TEST_F(SourcesTest, PixabayVideoRendition) {
  const auto u = [&](const std::string& p) {
    fakes.cdn.file(p, fake::bytes(64));
    return fakes.cdn.url(p);
  };
  Json empty_medium = fake::pixabay_video(1, "x", u("/p/1small"));
  empty_medium["videos"]["medium"]["url"] = "";
  Json hits = Json::array({empty_medium, fake::pixabay_video(2, "", u("/p/2small"), u("/p/2large")),
                           fake::pixabay_video(3, u("/p/3medium"), u("/p/3small")),
                           Json{{"id", 4}, {"videos", Json::array()}}});
  fakes.pixabay.json("/api/videos/", fake::pixabay_page(hits));
  Collector c = make(only({"pixabay"}));
  c.run(root(), "Summer sale", "", {{"videos", 2}}, false);

  const auto search = fakes.pixabay.requests("/api/videos/");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].param_names(), (Names{"key", "q", "per_page"}));
  EXPECT_EQ(search[0].param("per_page"), "3");
  Names fetched;
  for (const Recorded& d : fakes.cdn.requests()) fetched.push_back(d.path);
  EXPECT_EQ(fetched, (Names{"/p/2small", "/p/3medium"}));
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "pixabay_video_2.mp4"));
  EXPECT_TRUE(logged("Videos 2/2"));
}

// Pixabay image hits per image type, `n` of each, as .png downloads.
void serve_pixabay_by_type(ServiceFakes& fakes, std::map<std::string, int> per_type) {
  for (const auto& [type, n] : per_type) {
    for (int i = 0; i < n; ++i) {
      fakes.cdn.file("/" + type + "/" + std::to_string(i), fake::bytes(64));
    }
  }
  fakes.pixabay.handler("/api/", [&fakes, per_type](const Recorded& r, httplib::Response& res) {
    const std::string type = r.param("image_type");
    const auto it = per_type.find(type);
    Json hits = Json::array();
    const long long base = type == "vector" ? 100 : type == "illustration" ? 200 : 300;
    for (int i = 0; it != per_type.end() && i < it->second; ++i)
      hits.push_back(
          fake::pixabay_image(base + i, fakes.cdn.url("/" + type + "/" + std::to_string(i))));
    res.set_content(fake::pixabay_page(hits).dump(), "application/json");
  });
}

TEST_F(SourcesTest, IconsTryIllustrationsForWhatVectorsLackAndFramesComeLast) {
  serve_pixabay_by_type(fakes, {{"vector", 5}, {"illustration", 10}});
  fakes.serve_fonts();
  Collector c = make(only({"pixabay"}));
  const Result r = c.run(root(), "Summer sale", "", {{"icons", 8}}, true);

  const auto searches = fakes.pixabay.requests("/api/");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].param("image_type"), "vector");
  EXPECT_EQ(searches[0].param("q"), "Summer+sale+icon");
  EXPECT_EQ(searches[0].param("per_page"), "8");
  EXPECT_EQ(searches[1].param("image_type"), "illustration");
  EXPECT_EQ(searches[1].param("per_page"), "3");
  EXPECT_EQ(searches[2].param("q"), "Summer+sale+frame+overlay");
  EXPECT_EQ(searches[2].param("image_type"), "illustration");
  EXPECT_EQ(searches[2].param("per_page"), "6");
  // Frames come after the fonts.
  EXPECT_LT(fakes.fonts.requests().back().at, searches[2].at);
  EXPECT_TRUE(fs::exists(topic_dir() / "icons" / "pixabay_100.png"));
  EXPECT_TRUE(fs::exists(topic_dir() / "icons" / "pixabay_202.png"));
  EXPECT_TRUE(fs::exists(topic_dir() / "templates" / "pixabay_205.png"));
  EXPECT_EQ(r.summary(), "icons 8, fonts 5, frames 6");
  EXPECT_TRUE(logged("Icons 8/8"));
  EXPECT_TRUE(logged("Frames 6/6"));
}

TEST_F(SourcesTest, StopAfterTheVectorSearchSkipsTheIllustrations) {
  serve_pixabay_by_type(fakes, {{"vector", 5}, {"illustration", 10}});
  on_tick = [this](const Tick& t) {
    if (t.label == "pixabay_104.png") stop_flag = true;
  };
  Collector c = make(only({"pixabay"}));
  const Result r = c.run(root(), "Summer sale", "", {{"icons", 8}}, true);
  EXPECT_EQ(fakes.pixabay.requests().size(), 1u);
  EXPECT_TRUE(logged("Icons 5/8"));
  EXPECT_EQ(r.summary(), "icons 5 - stopped");
}

TEST_F(SourcesTest, MusicFromJamendo) {
  Json tracks = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = std::to_string(1204669 + i);
    tracks.push_back(fake::jamendo_track(id, fakes.cdn.url("/j/" + id)));
    fakes.cdn.file("/j/" + id, fake::bytes(64));
  }
  tracks[0]["license_ccurl"] = "";
  tracks[0]["shareurl"] = nullptr;
  tracks[0]["artist_name"] = Json::array();
  fakes.jamendo.json("/v3.0/tracks/", fake::jamendo_page(tracks));
  Collector c = make(only({"jamendo"}));
  c.run(root(), "Summer sale", "beach bar", {{"music", 30}}, false);

  const auto search = fakes.jamendo.requests("/v3.0/tracks/");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].target,
            "/v3.0/tracks/?client_id=JAMENDO-SENTINEL-ID&format=json&limit=20"
            "&search=beach+bar&include=musicinfo&audioformat=mp32");
  EXPECT_FALSE(search[0].has_header("Authorization"));
  EXPECT_TRUE(logged("Music 20/30"));
  const Json first = manifest()["items"][0];
  EXPECT_EQ(first["file"], "music/jamendo_1204669.mp3");
  EXPECT_EQ(first["source_url"], fakes.cdn.url("/j/1204669"));
  EXPECT_EQ(first["author"], "");
  EXPECT_EQ(first["license"], "CC (Jamendo)");
  EXPECT_EQ(manifest()["items"][1]["license"], "http://creativecommons.org/licenses/by-sa/3.0/");
}

TEST_F(SourcesTest, SoundEffectsFromFreesound) {
  const auto u = [&](const std::string& p) {
    fakes.cdn.file(p, fake::bytes(64));
    return fakes.cdn.url(p);
  };
  Json sounds =
      Json::array({fake::freesound_sound(11, u("/s/11hq"), u("/s/11lq")),
                   fake::freesound_sound(12, "", u("/s/12lq")), fake::freesound_sound(13, "", ""),
                   fake::freesound_sound(14, u("/s/14hq"))});
  sounds[3].erase("license");
  fakes.freesound.json("/apiv2/search/text/", fake::freesound_page(sounds));
  Collector c = make(only({"freesound"}));
  const Result r = c.run(root(), "Summer sale", "", {{"sfx", 3}}, false);

  const auto search = fakes.freesound.requests("/apiv2/search/text/");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].target,
            "/apiv2/search/text/"
            "?query=Summer+sale&page_size=3&fields=id,name,previews,url,license,username");
  EXPECT_EQ(search[0].header("Authorization"), "Token FREESOUND-SENTINEL-KEY");
  Names fetched;
  for (const Recorded& d : fakes.cdn.requests()) {
    fetched.push_back(d.path);
    EXPECT_FALSE(d.has_header("Authorization")) << "another host, plain http";
  }
  EXPECT_EQ(fetched, (Names{"/s/11hq", "/s/12lq", "/s/14hq"}));
  EXPECT_EQ(ticks.size(), 3u + 1u);  // the sound without previews never ticks
  EXPECT_TRUE(logged("Sound effects 3/3"));
  EXPECT_EQ(r.summary(), "sound effects 3");
  const Json items = manifest()["items"];
  EXPECT_EQ(items[2]["file"], "sfx/freesound_14.mp3");
  EXPECT_EQ(items[2]["license"], "Freesound");
  EXPECT_EQ(items[0]["source_url"], "https://freesound.org/people/InspectorJ/sounds/11/");
}

TEST_F(SourcesTest, FontsNeedNoKey) {
  fakes.serve_fonts();
  Collector c = make({});
  const Result r = c.run(root(), "Summer sale", "", {}, true);
  EXPECT_EQ(r.summary(), "fonts 5");
  EXPECT_TRUE(logged("Fonts 5/5"));
  const Json items = manifest()["items"];
  ASSERT_EQ(items.size(), 5u);
  const FontFiles fonts = font_files(fakes.endpoints());
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i]["file"], "fonts/" + fonts[i].first);
    EXPECT_EQ(items[i]["source"], "google_fonts");
    EXPECT_EQ(items[i]["source_url"], fonts[i].second);
    EXPECT_EQ(items[i]["author"], fonts[i].first);
    EXPECT_EQ(items[i]["license"], "OFL");
  }
  EXPECT_EQ(fonts[0].second, fakes.fonts.url("/fontsource/fonts/inter@5.2.5/latin-400-normal.ttf"));
  EXPECT_EQ(FONT_FILES[4],
            (std::pair<std::string, std::string>{
                "OpenSans-Regular.ttf", Endpoints{}.opensans + "/fonts/ttf/OpenSans-Regular.ttf"}));
}

TEST_F(SourcesTest, FontsThatLookWrongAreRemovedButStayRecorded) {
  fakes.serve_fonts();
  const FontFiles fonts = font_files(fakes.endpoints());
  const std::string montserrat = fonts[2].second.substr(fakes.fonts.base().size());
  fakes.fonts.file(montserrat, fake::bytes(500));
  // A font already there but too small: counted as there, then removed.
  fs::create_directories(topic_dir() / "fonts");
  write_all(topic_dir() / "fonts" / "Inter-Bold.ttf", "tiny");

  for (int run = 0; run < 2; ++run) {
    lines.clear();
    Collector c = make({});
    const Result r = c.run(root(), "Summer sale", "", {}, true);
    EXPECT_TRUE(logged("The font Montserrat-Regular.ttf looks wrong (too small). Removing it."));
    EXPECT_FALSE(fs::exists(topic_dir() / "fonts" / "Montserrat-Regular.ttf"));
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(logged(run == 0 ? "Fonts 3/5" : "Fonts 4/5"));
  }
  EXPECT_TRUE(logged("Fonts 4/5"));
  EXPECT_EQ(fakes.fonts.count(montserrat), 2u);  // fetched again by the second run
  const Json items = manifest()["items"];
  std::size_t montserrat_entries = 0;
  for (const Json& e : items) montserrat_entries += e["file"] == "fonts/Montserrat-Regular.ttf";
  EXPECT_EQ(montserrat_entries, 1u);
}

TEST_F(SourcesTest, StopBeforeTheThirdFont) {
  fakes.serve_fonts();
  on_tick = [this](const Tick& t) {
    if (t.label == "Inter-Bold.ttf") stop_flag = true;
  };
  Collector c = make({});
  const Result r = c.run(root(), "Summer sale", "", {}, true);
  EXPECT_TRUE(logged("Fonts 2/5"));
  EXPECT_EQ(r.summary(), "fonts 2 - stopped");
  EXPECT_EQ(fakes.fonts.requests().size(), 2u);
}

TEST_F(SourcesTest, RepliesOfOddShapesAreSurvived) {
  const auto u = [&](const std::string& p) {
    fakes.cdn.file(p, fake::bytes(64));
    return fakes.cdn.url(p);
  };
  Json photos = Json::array();
  photos.push_back("not an entry");
  photos.push_back(42);
  photos.push_back(nullptr);
  photos.push_back(Json{{"id", nullptr}, {"src", {{"large2x", u("/o/a")}}}});
  photos.push_back(Json{{"id", "ab/c.d"}, {"src", {{"large2x", u("/o/b")}}}});
  photos.push_back(Json{{"id", "///"}, {"src", {{"large2x", u("/o/c")}}}});
  photos.push_back(Json{{"id", 7}, {"src", Json::array({u("/o/d")})}});
  photos.push_back(Json{{"id", 8},
                        {"src", {{"large2x", nullptr}, {"original", u("/o/e")}}},
                        {"photographer", nullptr},
                        {"url", 12}});
  photos.push_back(Json{{"id", true}, {"src", {{"large2x", u("/o/f")}}}});
  fakes.pexels.json("/v1/search", Json{{"photos", photos}});
  fakes.pixabay.json("/api/", Json{{"hits", Json{{"id", 1}}}});
  fakes.pixabay.json("/api/videos/",
                     Json{{"hits", Json::array({Json{{"id", 3}, {"videos", "x"}}})}});
  fakes.unsplash.json("/search/photos",
                      Json{{"results", Json::array({Json{{"id", "u1"},
                                                         {"urls", {{"regular", u("/o/u1")}}},
                                                         {"links", "not an object"},
                                                         {"user", Json::array()}}})}});
  fakes.jamendo.json("/v3.0/tracks/", Json::array());
  fakes.freesound.json("/apiv2/search/text/",
                       Json{{"results", Json::array({Json{{"id", 5}, {"previews", nullptr}}})}});
  fakes.pexels.json("/videos/search", Json{{"videos", Json{{"id", 1}}}});

  Collector c = make(ALL_KEYS);
  const Result r =
      c.run(root(), "Summer sale", "",
            {{"photos", 5}, {"videos", 2}, {"icons", 1}, {"music", 2}, {"sfx", 2}}, false);

  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "pexels_abcd.jpg"));
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "pexels_8.jpg"));
  EXPECT_TRUE(fs::exists(topic_dir() / "backgrounds" / "unsplash_u1.jpg"));
  EXPECT_TRUE(logged("Photos 3/5"));
  EXPECT_TRUE(logged("Videos 0/2"));
  EXPECT_TRUE(logged("Music 0/2"));
  EXPECT_TRUE(logged("Sound effects 0/2"));
  const Json items = manifest()["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["source_url"], fakes.cdn.url("/o/e"));
  EXPECT_EQ(items[1]["author"], "");
  EXPECT_EQ(items[2]["source_url"], fakes.cdn.url("/o/u1"));
  EXPECT_EQ(items[2]["author"], "");
  EXPECT_EQ(r.summary(), "photos 3");
}

TEST_F(SourcesTest, WireFaultsCostOneFileEachAndNoTextHoldsAnAddressOrKey) {
  RawServer stall([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    c.pause(30s);  // never a byte of body: the idle limit ends it
  });
  RawServer drop([](RawServer::Connection&) {});
  RawServer lie([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 900\r\nConnection: close\r\n\r\n" +
           std::string(300, 'x'));
  });
  Json photos = Json::array();
  long long id = 1;
  for (const std::string& url :
       {stall.url("/p.jpg?token=PEXELS-SENTINEL-KEY"), drop.url("/p.jpg"), lie.url("/p.jpg"),
        fakes.cdn.url("/gone?key=PEXELS-SENTINEL-KEY"), fakes.cdn.url("/fine")}) {
    photos.push_back(fake::pexels_photo(id++, url));
  }
  fakes.cdn.file("/fine", fake::bytes(100));
  fakes.pexels.json("/v1/search", fake::pexels_photos_page(photos));
  fakes.pixabay.text("/api/", "[ERROR 400] Invalid or missing API key", 400);
  fakes.unsplash.text("/search/photos", "<html>", 200, "text/html");
  fakes.serve_fonts();

  Collector c = make(ALL_KEYS);
  const Result r = c.run(root(), "Summer sale", "", {{"photos", 5}}, true);
  EXPECT_EQ(r.failed, 4);
  EXPECT_EQ(r.summary(), "photos 1, fonts 5 - 4 could not be downloaded");
  EXPECT_TRUE(logged("Pixabay (photo) search failed: 400 Client Error: Bad Request"));

  std::vector<std::string> texts = lines;
  for (const auto& [what, why] : r.failures) texts.push_back(what + " " + why);
  texts.push_back(read_all(topic_dir() / "manifest.json"));
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("SENTINEL"), std::string::npos) << t;
    for (int port : {stall.port(), drop.port(), lie.port()})
      EXPECT_EQ(t.find(":" + std::to_string(port)), std::string::npos) << t;
  }
  for (const auto& [what, why] : r.failures) EXPECT_EQ(why.find("127.0.0.1"), std::string::npos);
}

// Jamendo answers a wrong client id with status 200 and its own error text.
TEST_F(SourcesTest, JamendoRefusalWithStatus200IsExplained) {
  Json page = fake::jamendo_page(Json::array());
  page["headers"]["status"] = "failed";
  page["headers"]["code"] = 5;
  page["headers"]["error_message"] = "Your credential is not authorized.";
  fakes.jamendo.json("/v3.0/tracks/", page);
  const Result r = make(only({"jamendo"})).run(root(), "Summer sale", "", {{"music", 3}}, false);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Folder: " + topic_dir().string(),
                "Jamendo: Your credential is not authorized. Check the client id in Settings.",
                "Music 0/3"}));
  for (const std::string& line : lines) EXPECT_EQ(line.find("SENTINEL"), std::string::npos);
  EXPECT_EQ(r.failed, 0);
}

}  // namespace
}  // namespace fendrel::collect::testing_support
