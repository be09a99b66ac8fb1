// The catalogue search against loopback catalogues that answer as the real
// services do, untidy replies included.
#include "config/version.h"
#include "tests/shopmusic/music_fixture.h"

#include <httplib.h>

namespace fendrel::shopmusic {
namespace {

using namespace testing_support;
using Names = std::vector<std::string>;

Preset preset(std::string source, std::string query, long long count = 0) {
  return Preset{.name = "Test",
                .source = std::move(source),
                .query = std::move(query),
                .count = count,
                .min_seconds = 60,
                .max_seconds = 900};
}

// One Commons page in the shape of formatversion=2, with the untidy bits real
// replies have: size as text, length inside `metadata`, markup in fields.
Json commons_page(const std::string& title, const std::string& url, Json size,
                  const std::string& mime = "audio/ogg", Json length = "213.9",
                  const std::string& licence = "CC BY-SA 4.0") {
  Json meta = {{"Artist", {{"value", "<a href=\"//x\">Jane &amp; Joe</a>"}, {"source", "commons"}}},
               {"LicenseShortName", {{"value", licence}}}};
  return {{"pageid", 1},
          {"ns", 6},
          {"title", title},
          {"imageinfo",
           Json::array({{{"url", url},
                         {"descriptionurl", "https://commons.example/wiki/" + title},
                         {"size", size},
                         {"mime", mime},
                         {"extmetadata", meta},
                         {"metadata", Json::array({{{"name", "Encoder"}, {"value", "Lavf"}},
                                                   {{"name", "Length"}, {"value", length}}})}}})}};
}

TEST_F(MusicTest, CommonsRequestAndUntidyPages) {
  Json pages = Json::array({
      commons_page("File:Nocturne Op. 9.ogg", "https://u/a/Nocturne_Op._9.ogg", "2500000"),
      commons_page("File:Rondo.flac", "https://u/r/Rondo.FLAC?download", 3000000, "application/ogg",
                   120),
      commons_page("File:Big.ogg", "https://u/b.ogg", 40'000'000),  // too large
      commons_page("File:Tiny.ogg", "https://u/t.ogg", 1000),       // too small
      commons_page("File:Long.ogg", "https://u/l.ogg", 500000, "audio/ogg", "5000"),
      commons_page("File:Clip.mid", "https://u/c.mid", 500000, "audio/midi"),  // not in GOOD_EXT
      commons_page("File:Score.pdf", "https://u/s.ogg", 500000, "application/pdf"),
      commons_page("File:Sketch.ogg", "https://u/k.ogg", 500000, "audio/ogg", "n/a", "CC BY-NC"),
      {{"title", "File:No info.ogg"}},
      commons_page("File:Nocturne Op. 9.ogg", "https://u/a/again.ogg", 2500000),  // same key
  });
  commons.json("/w/api.php", {{"batchcomplete", true}, {"query", {{"pages", pages}}}});
  const auto tracks =
      run(preset("commons", "Chopin nocturne", 5), std::vector<std::string>{"by-sa"});

  ASSERT_EQ(commons.count("/w/api.php"), 1u);
  const Recorded r = commons.requests().front();
  EXPECT_EQ(r.param_names(), (Names{"action", "format", "formatversion", "generator", "gsrsearch",
                                    "gsrnamespace", "gsrlimit", "prop", "iiprop"}));
  EXPECT_EQ(r.param("gsrsearch"), "filetype%3Aaudio+Chopin+nocturne");
  EXPECT_EQ(r.param("gsrlimit"), "20");
  EXPECT_EQ(r.param("iiprop"), "url%7Csize%7Cmime%7Cextmetadata%7Cmetadata");
  EXPECT_EQ(r.header("User-Agent"), version::USER_AGENT);

  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], (Track{.key = "commons:File:Nocturne Op. 9.ogg",
                              .title = "Nocturne Op. 9",
                              .author = "Jane & Joe",
                              .license_name = "CC BY-SA 4.0",
                              .license_code = "by-sa",
                              .page_url = "https://commons.example/wiki/File:Nocturne Op. 9.ogg",
                              .audio_url = "https://u/a/Nocturne_Op._9.ogg",
                              .seconds = 213,
                              .bytes = 2500000,
                              .ext = ".ogg",
                              .source = "commons"}));
  EXPECT_EQ(tracks[1].title, "Rondo");
  EXPECT_EQ(tracks[1].ext, ".flac");
  EXPECT_EQ(tracks[1].seconds, 120);
  EXPECT_EQ(lines, (Names{"Skipped 1 track(s) that did not match this list's licence filter."}));
}

TEST_F(MusicTest, CommonsFailuresAreOneLineWithoutTheAddress) {
  commons.text("/w/api.php", "<html>Service Unavailable</html>", 503, "text/html");
  EXPECT_TRUE(run(preset("commons", "x")).empty());
  EXPECT_EQ(
      lines,
      (Names{"Could not reach commons: the reply was not valid JSON: syntax error at byte 1"}));

  // A 200 whose body reports an error and holds no results: nothing, quietly.
  lines.clear();
  commons.json("/w/api.php", {{"error", {{"code", "internal_api_error"}, {"info", "boom"}}}});
  EXPECT_TRUE(run(preset("commons", "x")).empty());
  EXPECT_TRUE(lines.empty());

  lines.clear();
  Endpoints closed = endpoints();
  closed.set("commons", "http://127.0.0.1:1");
  EXPECT_TRUE(search(preset("commons", "x"), {}, {}, log_fn(), {}, {}, closed).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Could not reach commons: no connection could be made");
}

TEST_F(MusicTest, ReplyOfAnUnforeseenShapeIsAnErrorTheCallerCatches) {
  commons.json("/w/api.php", {{"query", {{"pages", "none today"}}}});
  EXPECT_THROW(run(preset("commons", "x")), std::runtime_error);
  jamendo.json("/v3.0/tracks/", Json::array({1, 2}));  // results at the top level
  EXPECT_TRUE(run(preset("jamendo", "x")).empty());
  jamendo.json("/v3.0/tracks/", {{"results", 42}});
  EXPECT_THROW(run(preset("jamendo", "x")), std::runtime_error);
}

// A megabyte of lists one inside the next: parsed naively, then written out
// or copied, it runs the stack out.
const std::string DEEP = std::string(500'000, '[') + std::string(500'000, ']');

TEST_F(MusicTest, RepliesNestedPastAnyRealOneAreRefusedWithALine) {
  commons.text("/w/api.php", DEEP, 200, "application/json");
  archive.text("/advancedsearch.php", DEEP, 200, "application/json");
  jamendo.text("/v3.0/tracks/", DEEP, 200, "application/json");
  freesound.text("/apiv2/search/text/", DEEP, 200, "application/json");
  for (const auto& source : SOURCES) EXPECT_TRUE(run(preset(std::string(source), "x")).empty());
  EXPECT_EQ(lines,
            (Names{"Could not reach commons: the reply was nested deeper than 256 levels",
                   "Internet Archive did not answer with a list. Try again later.",
                   "Jamendo did not answer (the reply was nested deeper than 256 levels).",
                   "Freesound did not answer (the reply was nested deeper than 256 levels)."}));
}

// --- Internet Archive ---------------------------------------------------------------

Json archive_file(const std::string& name, Json size, Json length = "3:33",
                  const std::string& format = "VBR MP3") {
  return {{"name", name},
          {"source", "derivative"},
          {"format", format},
          {"size", size},
          {"length", length}};
}

class ArchiveTest : public MusicTest {
 protected:
  void serve_docs(Json docs) {
    archive.json("/advancedsearch.php",
                 {{"responseHeader", {{"status", 0}}},
                  {"response", {{"numFound", docs.size()}, {"start", 0}, {"docs", docs}}}});
  }
  void serve_meta(const std::string& id, Json files, std::chrono::milliseconds delay = 0ms) {
    archive.handler("/metadata/" + id, [files, delay](const Recorded&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.set_content(Json{{"created", 1}, {"files", files}}.dump(), "application/json");
    });
  }
};

TEST_F(ArchiveTest, ChoosesItemsAndTheirBestFile) {
  serve_docs(Json::array({
      {{"identifier", "78_jazz"},
       {"title", Json::array({"Tiger Rag", "Tiger Rag (alt)"})},
       {"creator", Json::array({"Original Dixieland Jass Band", "Nick LaRocca", "Larry Shields",
                                "Eddie Edwards"})},
       {"licenseurl", "http://creativecommons.org/publicdomain/mark/1.0/"}},
      {{"title", "no identifier"}},
      {{"identifier", 1234}, {"creator", "<b>Anon</b>"}},
      {{"identifier", "wav_only"}, {"title", "Big"}},
      {{"identifier", "nc_item"},
       {"licenseurl", "https://creativecommons.org/licenses/by-nc/3.0/"}},
      {{"identifier", "gone"}},
  }));
  serve_meta("78_jazz", Json::array({archive_file("a/Tiger Rag 5.mp3", "5000000"),
                                     archive_file("a/Tiger Rag 3.mp3", 3000000, 213.5),
                                     archive_file("Tiger Rag.ogg", "1000000", "0:03:33"),
                                     archive_file("cover.jpg", "200000"),
                                     archive_file("bad size.mp3", "3 MB")}));
  serve_meta("1234", Json::array({archive_file("take.flac", 500000, "1:05"),
                                  archive_file("take.wav", 400000, "1:05")}));
  serve_meta("wav_only", Json::array({archive_file("big.wav", 40'000'000)}));
  archive.text("/metadata/gone", "<html>502</html>", 502, "text/html");

  const auto tracks = run(preset("archive", "subject:(jazz) AND year:[1917 TO 1930]", 3),
                          std::vector<std::string>{"pdm", "unknown"});

  const Recorded search_req = archive.requests("/advancedsearch.php").front();
  EXPECT_EQ(search_req.target,
            "/advancedsearch.php?q=subject%3A%28jazz%29+AND+year%3A%5B1917+TO+1930%5D&rows=20&"
            "page=1&output=json&fl[]=identifier&fl[]=title&fl[]=creator&fl[]=licenseurl");
  EXPECT_EQ(archive.count("/metadata/78_jazz"), 1u);
  EXPECT_EQ(archive.count("/metadata/nc_item"), 0u);

  ASSERT_EQ(tracks.size(), 2u);
  const Track& jazz = tracks[0];
  EXPECT_EQ(jazz.key, "archive:78_jazz/a/Tiger Rag 3.mp3");
  EXPECT_EQ(jazz.title, "Tiger Rag");
  EXPECT_EQ(jazz.author, "Original Dixieland Jass Band, Nick LaRocca, Larry Shields");
  EXPECT_EQ(jazz.license_name, "http://creativecommons.org/publicdomain/mark/1.0/");
  EXPECT_EQ(jazz.license_code, "pdm");
  EXPECT_EQ(jazz.page_url, archive.base() + "/details/78_jazz");
  EXPECT_EQ(jazz.audio_url, archive.base() + "/download/78_jazz/a/Tiger%20Rag%203.mp3");
  EXPECT_EQ(jazz.seconds, 213);
  EXPECT_EQ(jazz.bytes, 3000000);
  EXPECT_EQ(jazz.ext, ".mp3");

  const Track& anon = tracks[1];
  EXPECT_EQ(anon.key, "archive:1234/take.flac");
  EXPECT_EQ(anon.title, "1234");
  EXPECT_EQ(anon.author, "Anon");
  EXPECT_EQ(anon.license_name, "unknown");
  EXPECT_EQ(anon.seconds, 65);

  EXPECT_EQ(lines, (Names{"Checking 4 item(s) on the Internet Archive...",
                          "Skipped 1 item(s) that did not match this list's licence filter."}));
}

TEST_F(ArchiveTest, PoolKeepsTheWantedOrderAndReportsOnTheCallersThread) {
  Json docs = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "item" + std::to_string(i);
    docs.push_back({{"identifier", id}, {"title", id}});
    // Later items answer sooner, so they finish first.
    serve_meta(id, Json::array({archive_file("f.mp3", 200000 + i)}), (20 - i) * 3ms);
  }
  serve_docs(docs);
  const auto tracks = run(preset("archive", "q", 12));  // wants 20, keeps 24
  ASSERT_EQ(tracks.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tracks[i].title, "item" + std::to_string(i));
  EXPECT_EQ(lines, (Names{"Checking 20 item(s) on the Internet Archive...", "  ...8 of 20",
                          "  ...16 of 20"}));
  for (const auto& id : log_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ArchiveTest, CapsAndStops) {
  Json docs = Json::array();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "i" + std::to_string(i);
    docs.push_back({{"identifier", id}});
    serve_meta(id, Json::array({archive_file("f.mp3", 200000)}));
  }
  serve_docs(docs);
  EXPECT_EQ(run(preset("archive", "q", 5)).size(), 10u);  // 2 x limit of 13 wanted
  EXPECT_EQ(archive.requests().size(), 1u + 13u);

  // A stop during the metadata step, pressed when the catalogue has seen 20
  // metadata requests. The pool has 10 threads, so the 20th request was only
  // sent after at least 10 had finished, and at most 10 more can have passed
  // their stop check by then: no request starts after the stop, and what was
  // fetched still counts. Counting on the server's side keeps this free of
  // timing, however loaded the machine is.
  for (int i = 0; i < 40; ++i)
    serve_meta("i" + std::to_string(i), Json::array({archive_file("f.mp3", 200000)}), 50ms);
  archive.clear_requests();
  const StopFn stop_after_twenty = [this] { return archive.requests().size() >= 1 + 20; };
  const auto stopped =
      search(preset("archive", "q", 30), {}, {}, log_fn(), stop_after_twenty, {}, endpoints());
  const std::size_t metadata_requests = archive.requests().size() - 1;
  EXPECT_GE(metadata_requests, 20u);
  EXPECT_LE(metadata_requests, 20u + 10u);
  EXPECT_GE(stopped.size(), 10u);
  EXPECT_LE(stopped.size(), metadata_requests);
}

TEST_F(ArchiveTest, AnItemWhoseMetadataIsNestedTooDeepIsLeftOut) {
  serve_docs(Json::array({{{"identifier", "deep"}, {"licenseurl", "cc0"}},
                          {{"identifier", "fine"}, {"licenseurl", "cc0"}}}));
  archive.text("/metadata/deep", DEEP, 200, "application/json");
  serve_meta("fine", Json::array({archive_file("a.mp3", "2000000")}));
  const auto tracks = run(preset("archive", "q"));
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].key, "archive:fine/a.mp3");
}

TEST_F(ArchiveTest, SearchFailures) {
  archive.text("/advancedsearch.php", "Backend error", 200, "text/plain");
  EXPECT_TRUE(run(preset("archive", "q")).empty());
  EXPECT_EQ(lines, (Names{"Internet Archive did not answer with a list. Try again later."}));
  lines.clear();
  Endpoints closed = endpoints();
  closed.set("archive", "http://127.0.0.1:1");
  EXPECT_TRUE(search(preset("archive", "q"), {}, {}, log_fn(), {}, {}, closed).empty());
  EXPECT_EQ(lines, (Names{"Could not reach archive: no connection could be made"}));
}

// --- Jamendo and Freesound ----------------------------------------------------------

TEST_F(MusicTest, KeyedCatalogueWithoutKeySendsNothing) {
  for (const std::string blank : {"", "   "}) {
    lines.clear();
    EXPECT_TRUE(run(preset("jamendo", "x"), {}, {}, {{"jamendo", blank}}).empty());
    EXPECT_TRUE(run(preset("freesound", "x"), {}, {}, {{"freesound", blank}}).empty());
    EXPECT_EQ(lines, (Names{"Jamendo: add your client id in Settings first.",
                            "Freesound: add your API key in Settings first."}));
  }
  lines.clear();
  EXPECT_TRUE(run(preset("spotify", "x")).empty());
  EXPECT_EQ(lines, (Names{"Unknown source 'spotify' - update the program."}));
  EXPECT_THROW(std::ignore = Endpoints{}.of("spotify"), std::out_of_range);
  EXPECT_EQ(jamendo.requests().size() + freesound.requests().size() + commons.requests().size() +
                archive.requests().size(),
            0u);
}

TEST_F(MusicTest, JamendoRequestAndUntidyResults) {
  jamendo.json("/v3.0/tracks/",
               {{"headers", {{"status", "success"}, {"code", 0}}},
                {"results",
                 Json::array({{{"id", 1532771},
                               {"name", "Calm &amp; Blue"},
                               {"duration", "183"},
                               {"artist_name", "Kevin"},
                               {"audio", "https://cdn/1532771.mp3"},
                               {"shareurl", "https://jamendo/t/1532771"},
                               {"license_ccurl", "http://creativecommons.org/licenses/by-sa/3.0/"}},
                              {{"id", "2"}, {"audio", "https://cdn/2.mp3"}, {"duration", 30}},
                              {{"id", "3"},
                               {"audio", "https://cdn/3.mp3"},
                               {"duration", 95.5},
                               {"artist_name", nullptr},
                               {"license_ccurl", nullptr}},
                              {{"id", "4"}, {"audio", nullptr}},
                              {{"name", "no id"}, {"audio", "https://cdn/x.mp3"}}})}});
  const auto tracks = run(preset("jamendo", "relaxing piano & rain", 10));
  const Recorded r = jamendo.requests().front();
  EXPECT_EQ(r.target,
            "/v3.0/tracks/?client_id=JAMENDO-SENTINEL-ID&format=json&limit=20&"
            "search=relaxing%20piano%20%26%20rain&include=musicinfo+licenses&audioformat=mp32");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], (Track{.key = "jamendo:1532771",
                              .title = "Calm & Blue",
                              .author = "Kevin",
                              .license_name = "http://creativecommons.org/licenses/by-sa/3.0/",
                              .license_code = "by-sa",
                              .page_url = "https://jamendo/t/1532771",
                              .audio_url = "https://cdn/1532771.mp3",
                              .seconds = 183,
                              .bytes = 0,
                              .ext = ".mp3",
                              .source = "jamendo"}));
  EXPECT_EQ(tracks[1].title, "3");
  EXPECT_EQ(tracks[1].author, "Unknown");
  EXPECT_EQ(tracks[1].license_name, "Jamendo (Creative Commons)");
  EXPECT_EQ(tracks[1].seconds, 95);
}

TEST_F(MusicTest, FreesoundRequestRedirectAndResults) {
  // The search path answers with a redirect to another path on the same
  // host: the key goes along there, and never to another host.
  freesound.handler("/apiv2/search/text/", [](const Recorded&, httplib::Response& res) {
    res.set_redirect("/apiv2/search/text/v2/?page=1", 302);
  });
  freesound.json(
      "/apiv2/search/text/v2/",
      {{"count", 3},
       {"results",
        Json::array(
            {{{"id", 4711},
              {"name", "Forest at dawn"},
              {"previews",
               {{"preview-lq-mp3", "https://fs/lq.mp3"}, {"preview-hq-mp3", "https://fs/hq.mp3"}}},
              {"url", "https://freesound.org/s/4711/"},
              {"license", "http://creativecommons.org/publicdomain/zero/1.0/"},
              {"username", "InspectorJ"},
              {"duration", 125.8}},
             {{"id", "4712"}, {"previews", {{"preview-lq-mp3", "https://fs/lq2.mp3"}}}},
             {{"id", 4713}, {"previews", nullptr}}})}});
  const auto tracks = run(Preset{.source = "freesound", .query = "forest ambience"});
  const auto seen = freesound.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/apiv2/search/text/?query=forest%20ambience&page_size=40&"
            "filter=duration:[0%20TO%20100000]&"
            "fields=id,name,previews,url,license,username,duration,filesize");
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Token FREESOUND-SENTINEL-KEY");

  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].key, "freesound:4711");
  EXPECT_EQ(tracks[0].audio_url, "https://fs/hq.mp3");
  EXPECT_EQ(tracks[0].license_code, "cc0");
  EXPECT_EQ(tracks[0].seconds, 125);
  EXPECT_EQ(tracks[1].audio_url, "https://fs/lq2.mp3");
  EXPECT_EQ(tracks[1].title, "4712");
  EXPECT_EQ(tracks[1].license_name, "Freesound");

  // A redirect to another host loses the key.
  FakeHost other;
  other.json("/elsewhere", {{"results", Json::array()}});
  freesound.handler("/apiv2/search/text/", [&](const Recorded&, httplib::Response& res) {
    res.set_redirect(other.url("/elsewhere"), 302);
  });
  run(preset("freesound", "x"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

TEST_F(MusicTest, KeyedFailuresNameTheFailureNotTheAddress) {
  jamendo.text("/v3.0/tracks/", "Forbidden", 403, "text/plain");
  freesound.text("/apiv2/search/text/", "{\"detail\": \"Invalid token", 401, "application/json");
  run(preset("jamendo", "x"));
  run(preset("freesound", "x"));
  const Endpoints closed = Endpoints::all_at("http://127.0.0.1:1");
  for (const auto& source : {"jamendo", "freesound"})
    search(preset(source, "x"), {}, {}, log_fn(), {}, SENTINEL_KEYS, closed);
  EXPECT_EQ(
      lines,
      (Names{"Jamendo did not answer (the reply was not valid JSON: syntax error at byte 1).",
             "Freesound did not answer (the reply was not valid JSON: syntax error at byte 26).",
             "Jamendo did not answer (no connection could be made).",
             "Freesound did not answer (no connection could be made)."}));
  expect_no_key_in(lines);
}

// A track whose author allows streaming only is never offered for download.
TEST_F(MusicTest, JamendoStreamOnlyTracksAreLeftOutWithAReason) {
  const auto track = [](const char* id, Json allowed) {
    Json t{{"id", id}, {"audio", std::string("https://cdn/") + id + ".mp3"}, {"duration", 120}};
    if (!allowed.is_discarded()) t["audiodownload_allowed"] = std::move(allowed);
    return t;
  };
  jamendo.json(
      "/v3.0/tracks/",
      {{"headers", {{"status", "success"}, {"code", 0}}},
       {"results", Json::array({track("1", false), track("2", true),
                                track("3", Json(Json::value_t::discarded)), track("4", false)})}});
  const auto tracks =
      search(preset("jamendo", "x"), {}, {}, log_fn(), {}, SENTINEL_KEYS, endpoints());
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].key, "jamendo:2");
  EXPECT_EQ(tracks[1].key, "jamendo:3");  // a reply that does not say allows it
  EXPECT_EQ(lines, (Names{"Jamendo: 2 track(s) left out: their authors do not allow downloads."}));
}

// Jamendo refuses a wrong client id with status 200 and a reason in its
// headers: a refusal, said as such and counted as trouble, never "no tracks".
TEST_F(MusicTest, JamendoRefusalIsSaidNotTakenForAnEmptyList) {
  jamendo.json("/v3.0/tracks/", {{"headers",
                                  {{"status", "failed"},
                                   {"code", 5},
                                   {"error_message", "  Your credential is\nnot authorized.  "}}},
                                 {"results", Json::array()}});
  SearchTrouble trouble;
  EXPECT_TRUE(
      search(preset("jamendo", "x"), {}, {}, log_fn(), {}, SENTINEL_KEYS, endpoints(), &trouble)
          .empty());
  EXPECT_TRUE(trouble.unanswered);
  EXPECT_EQ(
      lines,
      (Names{"Jamendo: Your credential is not authorized. Check the client id in Settings."}));
  expect_no_key_in(lines);
}

// --- the steps of search ------------------------------------------------------------

TEST_F(MusicTest, AllowListLimitAndBounds) {
  Json results = Json::array();
  for (int i = 0; i < 60; ++i)
    results.push_back(
        {{"id", i % 50},  // ten repeats of earlier ids
         {"audio", "https://cdn/" + std::to_string(i) + ".mp3"},
         {"duration", i == 0 ? 0 : 100},
         {"license_ccurl", i % 2 ? "https://creativecommons.org/publicdomain/zero/1.0/"
                                 : "https://creativecommons.org/licenses/by/4.0/"}});
  jamendo.json("/v3.0/tracks/", {{"results", results}});

  struct Case {
    Preset preset;
    std::optional<std::vector<std::string>> service_allow;
    std::optional<long long> limit;
    std::string asked;
    std::size_t tracks;
  };
  Preset own_cc0 = preset("jamendo", "x");
  own_cc0.license = std::vector<std::string>{"cc0"};
  Preset blank_list = preset("jamendo", "x");
  blank_list.license = std::vector<std::string>{"", ""};
  Preset short_ones = preset("jamendo", "x");
  short_ones.max_seconds = 50;
  std::vector<Case> cases{
      {preset("jamendo", "x"), {}, {}, "40", 40},  // no count: limit 20, 40 tracks
      {preset("jamendo", "x", 3), {}, {}, "20", 6},
      {preset("jamendo", "x", 3), {}, 15, "30", 30},
      {own_cc0, std::vector<std::string>{"by"}, 10, "20", 20},
      {blank_list, std::vector<std::string>{"by"}, 100, "200", 25},
      {short_ones, {}, 100, "200", 1},  // only the one without a length
  };
  // Absurd counts ask for a catalogue's largest page and no more.
  Json absurd = {{"name", "Huge"}, {"source", "jamendo"}, {"query", "x"}, {"count", 1LL << 62}};
  cases.push_back({preset_from_record(absurd), {}, {}, "200", 50});
  cases.push_back({preset("jamendo", "x"), {}, std::numeric_limits<long long>::max(), "200", 50});
  for (const Case& c : cases) {
    jamendo.clear_requests();
    const auto tracks = run(c.preset, c.service_allow, c.limit);
    EXPECT_EQ(jamendo.requests().front().param("limit"), c.asked);
    EXPECT_EQ(tracks.size(), c.tracks) << c.asked;
    std::set<std::string> keys;
    for (const Track& t : tracks) {
      EXPECT_TRUE(keys.insert(*t.key).second) << *t.key;
      if (c.preset.license == own_cc0.license) {
        EXPECT_EQ(t.license_code, "cc0");
      }
    }
  }
}

// --- what kept a search from hearing its catalogue out --------------------------------

TEST_F(ArchiveTest, TroubleTellsAnOutageFromAnEmptyList) {
  const auto trouble_of = [this](const std::string& source) {
    SearchTrouble trouble;
    search(preset(source, "q", 5), {}, {}, log_fn(), {}, SENTINEL_KEYS, endpoints(), &trouble);
    return trouble;
  };
  // Seven items found, the details of every one refused: nothing listed, and
  // the catalogue did not answer for all seven.
  Json docs = Json::array();
  for (int i = 0; i < 7; ++i) {
    const std::string id = "busy" + std::to_string(i);
    docs.push_back({{"identifier", id}});
    archive.text("/metadata/" + id, "<html>503 Service Unavailable</html>", 503, "text/html");
  }
  serve_docs(docs);
  EXPECT_EQ(trouble_of("archive"),
            (SearchTrouble{.unanswered = false, .unchecked = 7, .checked = 7}));
  // One item answers: only the six are counted.
  serve_meta("busy3", Json::array({archive_file("f.mp3", 200000)}));
  EXPECT_EQ(trouble_of("archive"), (SearchTrouble{.unchecked = 6, .checked = 7}));
  // A catalogue that answered with nothing is no trouble.
  serve_docs(Json::array());
  EXPECT_EQ(trouble_of("archive"), SearchTrouble{});

  // A search request that failed, for every catalogue.
  archive.text("/advancedsearch.php", "<html>busy</html>", 503, "text/html");
  commons.text("/w/api.php", "<html>busy</html>", 503, "text/html");
  jamendo.text("/v3.0/tracks/", "<html>busy</html>", 503, "text/html");
  freesound.text("/apiv2/search/text/", "<html>busy</html>", 503, "text/html");
  for (const std::string source : {"commons", "archive", "jamendo", "freesound"})
    EXPECT_EQ(trouble_of(source), (SearchTrouble{.unanswered = true})) << source;
  SearchTrouble unreachable;
  Endpoints closed = endpoints();
  closed.set("archive", "http://127.0.0.1:1");
  search(preset("archive", "q"), {}, {}, log_fn(), {}, {}, closed, &unreachable);
  EXPECT_TRUE(unreachable.unanswered);

  // A stop is nobody's outage.
  for (int i = 0; i < 7; ++i)
    serve_meta("busy" + std::to_string(i), Json::array({archive_file("f.mp3", 200000)}), 50ms);
  serve_docs(docs);
  SearchTrouble stopped;
  search(
      preset("archive", "q", 5), {}, {}, log_fn(), [] { return true; }, {}, endpoints(), &stopped);
  EXPECT_EQ(stopped.unchecked, 0);
  EXPECT_FALSE(stopped.unanswered);
}

TEST_F(MusicTest, AbsurdCountsAskForEveryCataloguesLargestPage) {
  struct Case {
    std::string source;
    FakeHost* host;
    std::string param;
    std::string asked;
  };
  const std::vector<Case> cases = {{"commons", &commons, "gsrlimit", "50"},
                                   {"archive", &archive, "rows", "60"},
                                   {"jamendo", &jamendo, "limit", "200"},
                                   {"freesound", &freesound, "page_size", "150"}};
  for (const Case& c : cases) {
    const Preset p = preset_from_record(
        {{"name", "Huge"}, {"source", c.source}, {"query", "x"}, {"count", 1ULL << 63}});
    EXPECT_EQ(p.count, MAX_COUNT);
    run(p);
    ASSERT_EQ(c.host->requests().size(), 1u) << c.source;
    EXPECT_EQ(c.host->requests().front().param(c.param), c.asked) << c.source;
  }
}

}  // namespace
}  // namespace fendrel::shopmusic
