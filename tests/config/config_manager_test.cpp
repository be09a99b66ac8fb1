/*
 * Checks how settings travel between config.json and memory. load_config creates or reads the
 * file, sanitize brings each value to its type and range, save_config writes the result back, and
 * assets_root and collector_keys derive what other code needs from it. A bad value is replaced on
 * its own and a bad file is moved aside, so that stored keys are not lost. The tests read the log
 * file as well, because several rules differ only in whether they leave a record.
 */
#include "config/config_manager.h"
#include "base/text.h"

#include "base/log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fendrel {
namespace {
namespace fs = std::filesystem;
using config::Settings;
using testing::read_all;
using testing::write_all;

// Each test gets its own program folder and log file.
class ConfigTest : public ::testing::Test {
 protected:
  // The base folder is set through a free function and outlives a single test, so it has to be
  // pointed at the new folder before anything is loaded or saved.
  void SetUp() override {
    config::set_base_dir_for_tests(dir.path());
    log::setup(dir / "test.log", false);
  }
  // TearDown runs before the members are destroyed, so the log is closed before its folder goes
  // away.
  void TearDown() override { log::shutdown(); }
  std::string log_text() { return read_all(dir / "test.log"); }
  fs::path config_path() { return dir / "config.json"; }

  testing::TempDir dir;
};

// Compared byte for byte, so the order of the keys, the two-space indent and the final newline all
// count. A new setting or a changed default has to be entered here too.
const char* const DEFAULTS_FILE =
    "{\n"
    "  \"pexels_key\": \"\",\n"
    "  \"pixabay_key\": \"\",\n"
    "  \"unsplash_key\": \"\",\n"
    "  \"jamendo_client_id\": \"\",\n"
    "  \"freesound_key\": \"\",\n"
    "  \"assets_root\": \"\",\n"
    "  \"last_topic\": \"\",\n"
    "  \"last_query\": \"\",\n"
    "  \"count_photos\": 12,\n"
    "  \"count_videos\": 3,\n"
    "  \"count_icons\": 8,\n"
    "  \"count_music\": 3,\n"
    "  \"count_sfx\": 5,\n"
    "  \"want_fonts\": true,\n"
    "  \"update_enabled\": true,\n"
    "  \"update_url\": \"https://updates.korvant.example/fendrel/manifest.json\",\n"
    "  \"update_auto_install\": true,\n"
    "  \"language\": \"en\"\n"
    "}\n";

TEST_F(ConfigTest, FirstStartWritesTheDefaultsByteForByteOwnerOnly) {
  const Settings s = config::load_config();
  EXPECT_EQ(s, config::defaults());
  EXPECT_EQ(read_all(config_path()), DEFAULTS_FILE);
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The level is padded to eight columns, which is why INFO is followed by four spaces, ERROR by
  // three and WARNING by one.
  EXPECT_NE(log_text().find("INFO    config_manager: Created " + config_path().string() +
                            " with default settings."),
            std::string::npos);
}

TEST_F(ConfigTest, FirstStartInAnUnwritableFolderUsesDefaultsInMemory) {
  write_all(dir / "blocker", "x");
  // No file can be created below a path that is itself a file. This holds even for root, who could
  // still write to a folder marked read-only.
  config::set_base_dir_for_tests(dir / "blocker");  // a file, not a folder
  EXPECT_EQ(config::load_config(), config::defaults());
  EXPECT_NE(log_text().find("ERROR   config_manager: Could not create the settings file: "),
            std::string::npos);
}

TEST_F(ConfigTest, CountRules) {
  struct Case {
    Settings in;
    int want;
    bool warns;
  };
  // Conversion comes before the range check: 7.9 is cut to 7 and -0.5 to 0, which is allowed,
  // while -1 is out of range. A number outside 0 to 40 becomes the default 12 with a warning, and
  // so does a text of digits too long for an integer. Null, a list or a text such as "abc" becomes
  // 12 without one.
  const Case cases[] = {
      {40, 40, false},
      {41, 12, true},
      {-1, 12, true},
      {"7", 7, false},
      {" +7 ", 7, false},
      {7.9, 7, false},
      {-0.5, 0, false},
      {true, 1, false},
      {false, 0, false},
      {nullptr, 12, false},
      {Settings::array(), 12, false},
      {"abc", 12, false},
      {"12.5", 12, false},
      {"99", 12, true},
      {"123456789012345678901234567890", 12, true},
  };
  for (const auto& c : cases) {
    // The log keeps growing through the loop, so only the part added by this case is searched for
    // the warning.
    const std::size_t before = log_text().size();
    const Settings out = config::sanitize(Settings{{"count_photos", c.in}});
    EXPECT_EQ(out["count_photos"], c.want) << c.in.dump();
    const std::string logged = log_text().substr(before);
    EXPECT_EQ(logged.find("is out of range") != std::string::npos, c.warns) << c.in.dump();
  }
  EXPECT_NE(log_text().find("WARNING config_manager: count_photos=99 is out of range; using 12."),
            std::string::npos);
}

TEST_F(ConfigTest, TruthTextAndUrlRules) {
  Settings in = {{"want_fonts", "false"},
                 {"update_enabled", 0},
                 {"update_auto_install", nullptr},
                 {"pexels_key", nullptr},
                 {"pixabay_key", 7},
                 {"unsplash_key", "  "},
                 {"language", Settings::array({1})},
                 {"theme", "dark"},
                 {"update_url", "http://evil.example/m.json"}};
  const Settings out = config::sanitize(in);
  // What counts is whether the value is empty, not what it spells: the text "false" is not empty
  // and so is true, while 0 and null are false.
  EXPECT_EQ(out["want_fonts"], true);
  EXPECT_EQ(out["update_enabled"], false);
  EXPECT_EQ(out["update_auto_install"], false);
  EXPECT_EQ(out["pexels_key"], "");
  EXPECT_EQ(out["pixabay_key"], "7");
  EXPECT_EQ(out["unsplash_key"], "  ");  // stored unchanged...
  // A value of another type is turned into its JSON text rather than dropped, so 7 becomes "7" and
  // the list becomes "[1]". Null is the exception and gives an empty text.
  EXPECT_EQ(out["language"], "[1]");
  EXPECT_FALSE(out.contains("theme"));
  EXPECT_EQ(out["update_url"], config::DEFAULT_UPDATE_URL);
  EXPECT_NE(log_text().find("The update URL must use https. Falling back to the default."),
            std::string::npos);
  EXPECT_TRUE(config::has_any_key(out));  // pixabay "7"
  Settings only_blank = out;
  only_blank["pixabay_key"] = "";
  EXPECT_FALSE(config::has_any_key(only_blank));  // ...but blanks are no key

  // The scheme is compared without regard to case, and the URL is kept as it was written.
  EXPECT_EQ(config::sanitize({{"update_url", "HTTPS://Updates.example/m.json"}})["update_url"],
            "HTTPS://Updates.example/m.json");
  // An empty URL is a valid choice and is not replaced by the default, unlike one with the wrong
  // scheme.
  EXPECT_EQ(config::sanitize({{"update_url", ""}})["update_url"], "");
  EXPECT_EQ(config::sanitize(out), out);  // idempotent
  // Settings absent from the input are filled in and the unknown "theme" is left out, so the
  // result has exactly the known keys.
  EXPECT_EQ(config::sanitize(in).size(), config::SETTINGS.size());
}

TEST_F(ConfigTest, AssetsRootAndKeys) {
  // A root of blanks counts as unset and gives the folder below the base folder. In a real path
  // the blanks around it are trimmed.
  EXPECT_EQ(config::assets_root({{"assets_root", "  "}}), dir.path() / "assets_library");
  EXPECT_EQ(config::assets_root({{"assets_root", " /srv/media "}}), fs::path("/srv/media"));
  // The setting is UTF-8 on every system (on Windows a plain path would read
  // it in the ANSI code page): a user folder with "ë" stays that folder.
  EXPECT_EQ(text::path_utf8(config::assets_root({{"assets_root", "/home/Zo\xC3\xAB/media"}})),
            "/home/Zo\xC3\xAB/media");
  // Every service is listed in a fixed order, with an empty text where no key is set. Blanks
  // around a key are passed on, not trimmed.
  const auto keys = config::collector_keys({{"pexels_key", " k "}, {"freesound_key", "f"}});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pexels", " k "}, {"pixabay", ""}, {"unsplash", ""}, {"jamendo", ""}, {"freesound", "f"}};
  EXPECT_EQ(keys, want);
}

TEST_F(ConfigTest, ByteOrderMarkIsReadAndDroppedOnSave) {
  // The first three bytes are the UTF-8 byte order mark, which a plain JSON parser may refuse.
  write_all(config_path(), "\xEF\xBB\xBF{\"pexels_key\": \"Caf\xC3\xA9\", \"theme\": \"dark\"}");
  const Settings s = config::load_config();
  EXPECT_EQ(s["pexels_key"], "Caf\xC3\xA9");
  EXPECT_NE(read_all(config_path()).find("theme"), std::string::npos);  // not rewritten on load
  config::save_config(s);
  const std::string saved = read_all(config_path());
  EXPECT_EQ(saved.substr(0, 1), "{");
  EXPECT_NE(saved.find("\"pexels_key\": \"Caf\xC3\xA9\""), std::string::npos);
  EXPECT_EQ(saved.find("theme"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFilesAreKeptAsideWithTheirKeys) {
  struct Case {
    std::string bytes;
    bool error_record;
  };
  // Bytes that cannot be parsed log an error with the reason. Valid JSON that is not an object
  // parses well, so it leaves only the warning about the kept file.
  const Case cases[] = {
      {"{\"pexels_key\": \"SECRET\", \"count_", true},  // cut off
      {"{\"pexels_key\": \"SECRET\xFF\"}", true},       // not UTF-8
      {"pexels_key = SECRET", true},                    // not JSON
      {"[\"pexels_key\", \"SECRET\"]", false},          // JSON, not an object
      {"\"SECRET\"", false},
  };
  for (const auto& c : cases) {
    // Each case starts a new log, so a record left by an earlier one cannot satisfy the checks.
    fs::remove(dir / "test.log");
    log::setup(dir / "test.log", false);
    write_all(config_path(), c.bytes);
    EXPECT_EQ(config::load_config(), config::defaults());
    // The file is moved, not copied, and no new one is written in the same load: the defaults are
    // only in memory at this point.
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(read_all(dir / "config.json.broken"), c.bytes);  // a newer one replaces the older
    const std::string logged = log_text();
    EXPECT_EQ(logged.find("ERROR   config_manager: The settings file could not be read (") !=
                  std::string::npos,
              c.error_record)
        << c.bytes;
    EXPECT_NE(logged.find("WARNING config_manager: The unreadable file was kept as " +
                          (dir / "config.json.broken").string()),
              std::string::npos);
  }
}

TEST_F(ConfigTest, WrongTypedValuesNeverLoseKeys) {
  // Each wrong value falls back by the rule of its own setting, and the key beside them survives.
  // The URL 3 first becomes the text "3", which is not https, and so ends as the default.
  write_all(config_path(),
            R"({"pexels_key": "P", "count_photos": {"a": 1}, "want_fonts": [], "count_sfx": "lots",
                "assets_root": 5, "update_url": 3})");
  const Settings s = config::load_config();
  EXPECT_EQ(s["pexels_key"], "P");
  EXPECT_EQ(s["count_photos"], 12);
  EXPECT_EQ(s["want_fonts"], false);
  EXPECT_EQ(s["count_sfx"], 5);
  EXPECT_EQ(s["assets_root"], "5");
  EXPECT_EQ(s["update_url"], config::DEFAULT_UPDATE_URL);
}

TEST_F(ConfigTest, AFailedSaveRaisesAndKeepsTheOldFile) {
  config::save_config({{"pexels_key", "old"}});
  // A folder that occupies the temporary name makes the save fail before config.json is touched,
  // so the old key can still be loaded.
  fs::create_directory(dir / "config.json.tmp");
  EXPECT_THROW(config::save_config({{"pexels_key", "new"}}), std::system_error);
  EXPECT_EQ(config::load_config()["pexels_key"], "old");
}

}  // namespace
}  // namespace fendrel
