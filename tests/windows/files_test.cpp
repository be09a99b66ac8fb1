// Windows: the settings' user-only ACL, replace-by-rename, names outside the
// system's code page through every file operation, and CR LF line ends.
#include "base/json_io.h"
#include "base/log.h"
#include "base/text.h"
#include "collect/collector.h"
#include "config/config_manager.h"
#include "shopmusic/shopmusic.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The buffer is raw bytes because TOKEN_USER is only the head of the data: its Sid pointer leads
// to a SID of varying length stored further on in the same block. That pointer holds only as long
// as the returned vector lives.
std::vector<char> current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD len = 0;
  // With no buffer this call fails by design and only reports the size needed in len; the second
  // call fills a buffer of that size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<char> buffer(len);
  GetTokenInformation(token, TokenUser, buffer.data(), len, &len);
  CloseHandle(token);
  return buffer;
}

// A security descriptor's DACL, described: "protected", then one
// "allow:<who>:<mask>" per entry, where <who> is "me" for the current user.
std::string describe(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // The protected flag means that no entries are inherited from the parent folder, so the list
  // read here is the whole of it.
  std::string out = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // A missing or null DACL lets everyone in, while a present but empty one lets nobody in. The
  // empty one passes this line and comes out as a bare "protected" or "inherits".
  if (!present || dacl == nullptr) return out + " (no DACL: everyone)";
  // Must stay alive through the loop, since my_sid points into it.
  const std::vector<char> me = current_user();
  PSID my_sid = reinterpret_cast<const TOKEN_USER*>(me.data())->User.Sid;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Other entry types may be laid out differently, so their mask and SID are not read. The added
    // word still makes a comparison with ME_ONLY fail.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out += " other-type";
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first word of a SID stored inside the entry itself, so its address serves as
    // the SID pointer.
    PSID sid = &allowed->SidStart;
    // For the descriptor in write_open_to_everyone the result is "protected
    // allow:someone-else:2032127", as FILE_ALL_ACCESS is 0x1F01FF.
    out += std::string(" allow:") + (EqualSid(sid, my_sid) ? "me" : "someone-else") + ":" +
           std::to_string(allowed->Mask);
  }
  return out;
}

std::string describe_dacl(const fs::path& file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  // The descriptor was allocated by Windows for the caller, so it is turned into text before
  // LocalFree releases it.
  const std::string out = describe(sd);
  LocalFree(sd);
  return out;
}

// Wine keeps no ACLs on files: it makes one up from the Unix permission bits
// on every read. There the file's own ACL cannot be read back.
using testing::under_wine;

// Compared as a whole string, so an additional entry, a smaller mask or a list open to inheritance
// each fails the test.
const std::string ME_ONLY = "protected allow:me:" + std::to_string(FILE_ALL_ACCESS);

// A file anyone may read and write, as a leftover of some other program.
void write_open_to_everyone(const fs::path& file, const std::string& bytes) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The string reads: a protected DACL with one entry that allows full file access to Everyone. A
  // failed ASSERT here leaves only this helper; the calling test runs on.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // The descriptor takes effect only when this call creates the file. An existing file would keep
  // its own ACL, so the path must be a fresh one.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // Freed before the ASSERT, which returns at once when the open failed.
  LocalFree(sd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

// Points the configuration at a new folder for each test, with names beyond ASCII in its path, so
// that settings, logs and manifests all meet such a path without being asked to.
class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    config::set_base_dir_for_tests(dir_);
  }
  // Runs before the members are destroyed and also after a failed ASSERT, so the log is shut down
  // before tmp_ goes.
  void TearDown() override { log::shutdown(); }

  // Declared before dir_, whose initialiser calls tmp_.path(); members are initialised in the
  // order of declaration.
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / text::utf8_path("Zoë") / text::utf8_path("日本");
};

// Checks the descriptor in memory, without any file, so it needs no exception for Wine.
TEST(WindowsAcl, TheOwnerOnlyDescriptorGrantsTheCurrentUserAlone) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      json_io::owner_only_sddl().c_str(), SDDL_REVISION_1, &sd, nullptr));
  EXPECT_EQ(describe(sd), "protected allow:me:" + std::to_string(FILE_ALL_ACCESS));
  LocalFree(sd);
}

TEST_F(WindowsFiles, SettingsGrantOnlyTheCurrentUserEvenOverAWideLeftover) {
  // The settings hold access keys: the file must be the user's alone, also
  // when a .tmp with wide rights was left behind or the old file had them.
  write_open_to_everyone(config::CONFIG_PATH(), "{}");
  // The += appends to the file name itself; the / operator would make a path inside it.
  fs::path tmp = config::CONFIG_PATH();
  tmp += ".tmp";
  write_open_to_everyone(tmp, "left over");

  config::Settings s = config::defaults();
  s["pexels_key"] = "secret";
  config::save_config(s);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(config::load_config()["pexels_key"], "secret");
  // Comes after the checks that hold everywhere, since GTEST_SKIP leaves the test at this point.
  if (under_wine()) GTEST_SKIP() << "Wine keeps no file ACLs; read back on Windows only";
  EXPECT_EQ(describe_dacl(config::CONFIG_PATH()), ME_ONLY);
}

TEST_F(WindowsFiles, ReplaceByRenameOverwritesAnExistingTarget) {
  const fs::path target = dir_ / "manifest.json";
  // The old text is longer on purpose: writing "new" over it without truncating would leave "new
  // content that is..." behind.
  write_all(target, "old content that is longer than the new one");
  json_io::replace_file(target, "new");
  EXPECT_EQ(read_all(target), "new");
  // Replaces a file made with the default access, so the narrower ACL must come with the new file
  // and not from the old one.
  json_io::replace_file(target, "newer", json_io::Access::OwnerOnly);
  EXPECT_EQ(read_all(target), "newer");
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json.tmp"));
  if (!under_wine()) {
    EXPECT_EQ(describe_dacl(target), ME_ONLY);
  }
}

TEST_F(WindowsFiles, NamesOutsideTheCodePageRoundTripThroughEveryFileOperation) {
  // The last name mixes scripts and has an emoji, which takes two UTF-16 units, so no single
  // legacy code page can hold it.
  const std::vector<std::string> names = {"Zoë", "日本", "Zoë 日本 🎵"};
  for (const std::string& utf8 : names) {
    SCOPED_TRACE(utf8);
    EXPECT_EQ(text::path_utf8(text::utf8_path(utf8)), utf8);
    const fs::path file = dir_ / text::utf8_path(utf8 + ".json");

    json_io::replace_file(file, "{\"name\": \"" + utf8 + "\"}");
    EXPECT_EQ(json_io::read_file(file), "{\"name\": \"" + utf8 + "\"}");

    // The log file, its rotation included.
    const fs::path log_file = dir_ / text::utf8_path(utf8 + ".log");
    ASSERT_TRUE(log::setup(log_file, false));
    log::write(log::Level::Info, "test", utf8);
    // One message as long as the rotation limit forces the log to rotate, which moves the line
    // with the name into the ".1" file read below.
    log::write(log::Level::Info, "test", std::string(log::ROTATE_BYTES, 'x'));
    log::flush();
    fs::path first_backup = log_file;
    first_backup += ".1";
    EXPECT_NE(read_all(first_backup).find(utf8), std::string::npos);
    log::shutdown();
  }
  EXPECT_THROW(json_io::read_file(dir_ / text::utf8_path("日本-missing.json")), std::system_error);

  // Settings in such a folder, with such a folder as the assets root.
  config::Settings s = config::defaults();
  const std::string root = text::path_utf8(dir_ / text::utf8_path("Zoë 日本"));
  s["assets_root"] = root;
  config::save_config(s);
  const config::Settings loaded = config::load_config();
  EXPECT_EQ(loaded["assets_root"], root);
  EXPECT_EQ(config::assets_root(loaded), dir_ / text::utf8_path("Zoë 日本"));

  // An unreadable settings file is kept aside in the same folder.
  write_all(config::CONFIG_PATH(), "{ broken");
  // This call also creates the ".broken" file, so it must come before the read below.
  EXPECT_EQ(config::load_config(), config::defaults());
  fs::path broken = config::CONFIG_PATH();
  broken += ".broken";
  EXPECT_EQ(read_all(broken), "{ broken");
}

// Every line break is CR LF, and there is at least one.
bool only_crlf(const std::string& text) {
  // For "a\r\nb\n" the break at index 4 follows 'b', so the answer is false. The test for i == 0
  // comes first to keep text[i - 1] inside the string.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  // Without this, a text with no line break at all would pass.
  return text.find("\r\n") != std::string::npos;
}
bool crlf_to_the_end(const std::string& text) {
  return only_crlf(text) && text.ends_with("\r\n");
}

TEST_F(WindowsFiles, JsonFilesAreWrittenWithCrLfAndReadBack) {
  EXPECT_EQ(json_io::line_end(), "\r\n");

  config::Settings s = config::defaults();
  s["last_topic"] = "line\nbreak é";  // escaped in the file, never a line end
  config::save_config(s);
  const std::string config_text = read_all(config::CONFIG_PATH());
  EXPECT_TRUE(crlf_to_the_end(config_text)) << config_text;
  // rfind with position 0 can match only at the very start, so this checks the prefix.
  EXPECT_EQ(config_text.rfind("{\r\n  \"pexels_key\": \"\",\r\n", 0), 0u) << config_text;
  // Compared with the sanitized settings, not with s itself, as loading may normalise values.
  EXPECT_EQ(config::load_config(), config::sanitize(s));

  // manifest.json: earlier entries read from a CR LF file are written back
  // with CR LF, beside this run's new ones.
  collect::Manifest first;
  first.doc["topic"] = "café";
  first.doc["items"] = collect::Json::array();
  first.add_entry({{"file", "backgrounds/pexels_1.jpg"}, {"author", "Zoë"}});
  const std::string first_text = first.text();
  EXPECT_TRUE(crlf_to_the_end(first_text)) << first_text;
  json_io::replace_file(dir_ / "manifest.json", first_text);

  collect::Manifest second;
  second.doc["topic"] = "café";
  second.doc["items"] = collect::Json::array();
  // Must come before add_entry below: the checks at the end expect the earlier entry first and the
  // new one second.
  ASSERT_EQ(second.carry_over(json_io::read_file(dir_ / "manifest.json")),
            collect::Manifest::Read::Ok);
  EXPECT_TRUE(second.has_file("backgrounds/pexels_1.jpg"));
  second.add_entry({{"file", "music/jamendo_2.mp3"}, {"author", "日本"}});
  const std::string second_text = second.text();
  EXPECT_TRUE(crlf_to_the_end(second_text)) << second_text;
  const auto parsed = collect::Json::parse(second_text);
  ASSERT_EQ(parsed["items"].size(), 2u);
  EXPECT_EQ(parsed["items"][0]["author"], "Zoë");
  EXPECT_EQ(parsed["items"][1]["author"], "日本");
}

TEST_F(WindowsFiles, ShopMusicRecordsAreWrittenWithCrLfAndReadBack) {
  using shopmusic::Track;
  // The first track has every field the credits print; the second lacks author, licence and page,
  // to bring out the fallbacks: null in the playlist, and "Unknown", "not recorded" and the bare
  // source name in the credits.
  const std::vector<shopmusic::GotPair> got{
      {Track{.key = "archive:x/Zoë.mp3",
             .title = "Zoë's song",
             .author = "日本",
             .license_name = "CC BY 4.0",
             .license_code = "by",
             .page_url = "https://archive.org/details/x",
             .seconds = 213,
             .source = "archive"},
       "Zoë's song [abcdef].mp3"},
      {Track{.key = "commons:File:B.ogg", .title = "B", .source = "commons"}, "B [123456].ogg"},
  };
  shopmusic::write_playlist(dir_, got);
  shopmusic::write_credits(dir_, got);

  const std::string playlist = read_all(dir_ / "playlist.json");
  EXPECT_TRUE(only_crlf(playlist)) << playlist;
  EXPECT_TRUE(playlist.ends_with("\r\n ]\r\n}")) << playlist;  // no line end after the last
  const auto parsed = json_io::Json::parse(json_io::read_file(dir_ / "playlist.json"));
  EXPECT_EQ(parsed["format"], "korvant-playlist/1");
  ASSERT_EQ(parsed["tracks"].size(), 2u);
  EXPECT_EQ(parsed["tracks"][0]["file"], "Zoë's song [abcdef].mp3");
  EXPECT_EQ(parsed["tracks"][0]["author"], "日本");
  EXPECT_EQ(parsed["tracks"][0]["seconds"], 213);
  EXPECT_TRUE(parsed["tracks"][1]["author"].is_null());

  const std::string credits = read_all(dir_ / "CREDITS.txt");
  EXPECT_TRUE(crlf_to_the_end(credits)) << credits;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < credits.size();) {
    // When no break is left, find gives npos and min turns it into the text's end, so the last
    // piece is still taken. "A\r\nB\r\n" gives "A" and "B" with no empty piece after them, while a
    // blank line in between is kept as "".
    const std::size_t next = std::min(credits.find("\r\n", at), credits.size());
    lines.push_back(credits.substr(at, next - at));
    at = next + 2;
  }
  EXPECT_EQ(lines.front(), "WHERE THIS MUSIC CAME FROM");
  const auto first = std::find(lines.begin(), lines.end(), "Zoë's song [abcdef].mp3");
  // Eleven lines: a file name and four details, a blank line, then the second name and its four. A
  // name not found gives 0 and stops here, before first + 1 would step past the end.
  ASSERT_EQ(std::distance(first, lines.end()), 11);
  EXPECT_EQ(
      std::vector<std::string>(first + 1, lines.end()),
      (std::vector<std::string>{
          "    Title   : Zoë's song", "    Author  : 日本", "    Licence : CC BY 4.0",
          "    Source  : https://archive.org/details/x", "", "B [123456].ogg", "    Title   : B",
          "    Author  : Unknown", "    Licence : not recorded", "    Source  : commons"}));
}

}  // namespace
}  // namespace fendrel
