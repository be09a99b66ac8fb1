// The two files replaced by rename, killed mid-write: a child process saves
// config.json (or writes a large manifest.json) over and over, each time a new
// numbered version, and is killed with SIGKILL at a random moment. The file
// must then be whole: exactly the text of one version, never older than the
// one found after the previous kill, never a mix, a cut or a missing file.
#include "base/json_io.h"
#include "collect/collector.h"
#include "config/config_manager.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

#ifdef FENDREL_SANITIZED
// Under a sanitizer every fork, write and parse is many times slower, which
// already stretches each write over a wider window: fewer rounds and a
// smaller manifest still kill writes at every stage, within the time limit.
constexpr int ROUNDS = 50;
constexpr int MANIFEST_ENTRIES = 1000;
#else
constexpr int ROUNDS = 200;
constexpr int MANIFEST_ENTRIES = 6000;
#endif

struct Tally {
  int changed = 0;    // rounds after which a newer version stood
  int unchanged = 0;  // rounds killed before the first rename
  int temp_left = 0;  // rounds killed with a .tmp on disk
};

// Kills `write_from(n)` (which writes versions n, n+1, ... forever) ROUNDS
// times; `version_in` reads the version a whole file holds, and `text_of`
// gives the exact text of a version.
Tally kill_while_writing(const fs::path& file, std::chrono::milliseconds longest_wait,
                         const std::function<void(long)>& write_from,
                         const std::function<long(const std::string&)>& version_in,
                         const std::function<std::string(long)>& text_of) {
  Tally tally;
  // Version 0 stands before the first round. Timing that write and a bare
  // fork tells how slow this machine is right now (a sanitizer, other work):
  // the kills must land before, during and after whole writes, so the longest
  // wait is at least a fork and three writes.
  const auto started = std::chrono::steady_clock::now();
  write_from(0);
  const auto one_write = std::chrono::steady_clock::now() - started;
  const auto fork_started = std::chrono::steady_clock::now();
  if (const pid_t idle = ::fork(); idle == 0) {
    ::_exit(0);
  } else {
    ::waitpid(idle, nullptr, 0);
  }
  const auto one_fork = std::chrono::steady_clock::now() - fork_started;
  const auto longest = std::max<std::chrono::microseconds>(
      longest_wait,
      std::chrono::duration_cast<std::chrono::microseconds>(one_fork + 3 * one_write));
  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> wait_us(0, longest.count());
  long found = version_in(read_all(file));
  EXPECT_EQ(found, 0);
  fs::path tmp = file;
  tmp += ".tmp";
  for (int round = 0; round < ROUNDS; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      write_from(found + 1);
      ::_exit(0);
    }
    EXPECT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";

    EXPECT_TRUE(fs::exists(file)) << "round " << round;
    const std::string bytes = read_all(file);
    const long now = version_in(bytes);
    EXPECT_GE(now, found) << "round " << round << ": an older version came back";
    EXPECT_EQ(bytes, text_of(now)) << "round " << round << ": not exactly one version";
    if (::testing::Test::HasFailure()) break;
    (now > found ? tally.changed : tally.unchanged) += 1;
    if (fs::exists(tmp)) tally.temp_left += 1;
    found = now;
  }
  std::printf(
      "%s: %d kills within %lld us, %d after a new version stood, %d before, %d with a .tmp left\n",
      file.filename().c_str(), ROUNDS, static_cast<long long>(longest.count()), tally.changed,
      tally.unchanged, tally.temp_left);
  return tally;
}

TEST(CrashConsistency, ConfigJsonSurvivesSigkillMidSave) {
  TempDir dir;
  config::set_base_dir_for_tests(dir.path());
  const auto settings_of = [](long n) {
    config::Settings s = config::defaults();
    s["last_topic"] = "version " + std::to_string(n);
    s["pexels_key"] = std::string(static_cast<std::size_t>(n % 97) * 40, 'k');
    return s;
  };
  const Tally tally = kill_while_writing(
      config::CONFIG_PATH(), std::chrono::milliseconds(20),
      [&](long from) {
        for (long n = from;; ++n) {
          config::save_config(settings_of(n));
          if (from == 0) return;
        }
      },
      [](const std::string& bytes) {
        const auto j = json_io::Json::parse(bytes, nullptr, false);
        if (!j.is_object() || !j.contains("last_topic")) return -1L;
        return std::stol(j["last_topic"].get<std::string>().substr(8));
      },
      [&](long n) { return config::to_file_text(config::sanitize(settings_of(n))); });
  EXPECT_GT(tally.changed, 0) << "no kill came after a save: the test proves nothing";
}

TEST(CrashConsistency, LargeManifestJsonSurvivesSigkillMidWrite) {
  TempDir dir;
  // About 2 MB: 6,000 earlier entries carried over as text, as a real run does.
  json_io::Json items = json_io::Json::array();
  for (int i = 0; i < MANIFEST_ENTRIES; ++i)
    items.push_back({{"file", "backgrounds/pexels_" + std::to_string(i) + ".jpg"},
                     {"source", "Pexels"},
                     {"url", "https://www.pexels.com/photo/" + std::to_string(i) + "/"},
                     {"author", "Zoë Ünal"},
                     {"license", "Pexels License"},
                     {"added_at", "2026-12-16T15:00:00Z"}});
  collect::Manifest manifest;
  manifest.doc["topic"] = "café";
  manifest.doc["query"] = "";
  manifest.doc["items"] = json_io::Json::array();
  manifest.set_items(items);
  const auto manifest_of = [&](long n) {
    manifest.doc["query"] = "version " + std::to_string(n);
    return manifest.text();
  };
  collect::Collector collector({});
  const Tally tally = kill_while_writing(
      dir.path() / "manifest.json", std::chrono::milliseconds(60),
      [&](long from) {
        for (long n = from;; ++n) {
          manifest_of(n);
          collector._write_manifest(dir.path(), manifest);
          if (from == 0) return;
        }
      },
      [](const std::string& bytes) {
        const auto j = json_io::Json::parse(bytes, nullptr, false);
        if (!j.is_object() || !j.contains("query")) return -1L;
        return std::stol(j["query"].get<std::string>().substr(8));
      },
      manifest_of);
  EXPECT_GT(tally.changed, 0) << "no kill came after a write: the test proves nothing";
}

}  // namespace
}  // namespace fendrel
