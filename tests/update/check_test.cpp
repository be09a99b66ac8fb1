// The manifest check against real manifests served over loopback HTTPS.
#include "update/updater.h"

#include "base/log.h"
#include "config/version.h"
#include "tests/support/wine.h"
#include "tests/update/https_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace fendrel::update {
namespace {

using testing::HttpsServer;
using testing::TempDir;

// 64 lower-case hex digits, the form a sha256 field must have. The server of these tests has no
// route for the offered file, so the value need not match one.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same digits in upper case, for the test that the check hands digests on in lower case.
const std::string DIGEST_UPPER = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
// Versions beside the program's own, so that a release that raises it needs
// no edit here.
const std::string OWN(version::VERSION);
const std::string NEWER = OWN + ".1";
// A whole number above the own major version.
const std::string NEXT_MAJOR = std::to_string(version::parse(OWN).front() + 1);

// Runs the manifest check against a local HTTPS server. A test stores a manifest with serve(),
// then passes the returned address to check_as() or error_of(). Route handlers run on the server's
// threads, so what they share with the test is atomic or guarded.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is looked up when the request arrives, so a test can add manifests while the server
    // is already running.
    server_.routes().Get("/m/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so a request answered with 404 counts too.
      ++requests_;
      user_agent_.set(req.get_header_value("User-Agent"));
      // The body is copied out under the lock and the reply is built after the lock is released.
      // An empty optional means the name is unknown, which is different from an empty body.
      const auto body = bodies_.with([&](auto& bodies) {
        const auto it = bodies.find(req.matches[1]);
        return it == bodies.end() ? std::optional<std::string>() : it->second;
      });
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content(*body, "application/json");
    });
    server_.routes().Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.url("/manifest.json"), 301);
    });
    // The routes are registered before the server starts, so its threads do not read the table
    // while it is being filled.
    server_.start();
    log::setup(dir_ / "fendrel.log", false);
  }
  // The handlers capture this fixture, so the server stops before the members go away. The log
  // closes before its folder, dir_, is destroyed.
  void TearDown() override {
    server_.stop();
    log::shutdown();
  }

  // Stores `body` under `name` and returns its address. A name used again replaces the earlier
  // body, as the two "bad" manifests do.
  std::string serve(const std::string& name, const std::string& body) {
    bodies_.with([&](auto& bodies) { bodies[name] = body; });
    return server_.url("/m/" + name);
  }
  // Takes the platform as an argument, so the windows rules can be tested on Linux and the
  // reverse.
  std::optional<UpdateInfo> check_as(const std::string& platform, const std::string& url) {
    return _check_for(url, platform, std::chrono::seconds(15), server_.trusting());
  }
  // Turns the outcome into text that a test can compare. The marker stands for a check that
  // returned, with or without an update; an exception of another type passes through and fails the
  // test.
  std::string error_of(const std::string& platform, const std::string& url) {
    try {
      check_as(platform, url);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "(no UpdateError)";
  }
  std::string log_text() {
    log::flush();
    return testing::read_all(dir_ / "fendrel.log");
  }

  // Members are built in this order: server_ takes its folder from dir_, so dir_ must stay above
  // it, and is then also destroyed after it.
  TempDir dir_;
  // The target of the redirect. It would offer a newer version, so a check that followed the
  // redirect could not pass for one that found nothing.
  testing::PlainServer plain_{R"({"version": ")" + NEWER + R"("})"};
  HttpsServer server_{dir_.path()};
  std::atomic<int> requests_{0};
  testing::Guarded<std::map<std::string, std::string>> bodies_;
  testing::Guarded<std::string> user_agent_;
};

// The download address carries no port while the manifest's address has one:
// the host test ignores ports.
std::string linux_entry(const std::string& url = "https://localhost/fendrel",
                        const std::string& sha = DIGEST) {
  // Returns a bare member without the outer braces, for the caller to join to others with commas.
  // The arguments go in unescaped, so they must already be valid inside a JSON string.
  return R"("linux": {"url": ")" + url + R"(", "sha256": ")" + sha + R"("})";
}

// One row of the manifest table: the body is served, checked as `platform`, and the outcome
// compared.
struct Case {
  const char* name;
  std::string platform;
  std::string body;
  // Exactly one of these describes the outcome: an error text, an offered
  // version, or neither (absent).
  std::string error;
  std::string version;
};

TEST_F(CheckTest, ManifestTable) {
  // The url and sha256 pair at the top level of a manifest, again without braces. The rows use it
  // to show which platform may fall back on it.
  const std::string newer_top = R"("url": "https://localhost/f.exe", "sha256": ")" + DIGEST + "\"";
  // Several rows hold a second fault that must not be reported, which pins the order of the
  // checks: with version "0.9" the http address and the digest "no" are not reached, because a
  // version that is not newer ends the check first.
  const std::vector<Case> cases = {
      {"same version", "linux", R"({"version": ")" + OWN + R"(", )" + linux_entry() + "}", "", ""},
      {"newer with leading v", "linux",
       R"({"version": " v)" + NEWER + R"( ", )" + linux_entry() + "}", "", "v" + NEWER},
      {"version as a number", "linux", R"({"version": )" + NEXT_MAJOR + ", " + linux_entry() + "}",
       "", NEXT_MAJOR},
      {"version null never counts", "linux", R"({"version": null, )" + linux_entry() + "}", "", ""},
      {"no version", "linux", "{" + linux_entry() + "}", "The manifest must contain a version.",
       ""},
      {"blank version", "linux", R"({"version": "  ", )" + linux_entry() + "}",
       "The manifest must contain a version.", ""},
      {"older version, broken entry", "linux",
       R"({"version": "0.9", "linux": {"url": "http://elsewhere/x", "sha256": "no"}})", "", ""},
      {"not newer ends before the entry", "linux", R"({"version": ")" + OWN + R"(", "linux": {}})",
       "", ""},
      {"linux ignores the top-level pair", "linux",
       R"({"version": ")" + NEWER + R"(", )" + newer_top + "}", "", ""},
      {"linux entry not an object", "linux",
       R"({"version": ")" + NEWER + R"(", "linux": "https://localhost/x", )" + newer_top + "}", "",
       ""},
      {"windows takes the top-level pair", "windows",
       R"({"version": ")" + NEWER + R"(", )" + newer_top + "}", "", NEWER},
      {"windows string entry falls back", "windows",
       R"({"version": ")" + NEWER + R"(", "windows": "x", )" + newer_top + "}", "", NEWER},
      {"windows entry without digest", "windows",
       R"({"version": ")" + NEWER + R"(", "windows": {"url": "https://localhost/f.exe"}, )" +
           newer_top + "}",
       "The manifest has no download info for windows.", ""},
      {"empty url", "linux", R"({"version": ")" + NEWER + R"(", )" + linux_entry("") + "}",
       "The manifest has no download info for linux.", ""},
      {"plain http download", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("http://localhost/f") + "}",
       "The download URL must use https.", ""},
      {"scheme letters in any case", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("HTTPS://LocalHost/f") + "}", "", NEWER},
      {"user part and other port", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https://me@localhost:9443/f") + "}", "",
       NEWER},
      // libcurl reads a third slash after the scheme as a browser does, and the
      // host compared is the host it connects to; a fourth it cannot parse.
      {"third slash, same host", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https:///localhost/f") + "}", "",
       NEWER},
      {"third slash, other host", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https:///evil.example/f") + "}",
       "The download URL points to a different host than the manifest.", ""},
      {"fourth slash", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https:////localhost/f") + "}",
       "The download URL points to a different host than the manifest.", ""},
      {"sub-domain", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https://dl.localhost/f") + "}",
       "The download URL points to a different host than the manifest.", ""},
      {"host with our name as prefix", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https://localhost.evil.example/f") +
           "}",
       "The download URL points to a different host than the manifest.", ""},
      {"our host only as user part", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https://localhost@evil.example/f") +
           "}",
       "The download URL points to a different host than the manifest.", ""},
      {"63 digits", "linux",
       R"({"version": ")" + NEWER + R"(", )" +
           linux_entry("https://localhost/f", DIGEST.substr(1)) + "}",
       "The sha256 value is malformed.", ""},
      {"65 digits", "linux",
       R"({"version": ")" + NEWER + R"(", )" + linux_entry("https://localhost/f", DIGEST + "0") +
           "}",
       "The sha256 value is malformed.", ""},
      {"not hexadecimal", "linux",
       R"({"version": ")" + NEWER + R"(", )" +
           linux_entry("https://localhost/f", "g" + DIGEST.substr(1)) + "}",
       "The sha256 value is malformed.", ""},
  };
  // Gives each row an address of its own: "case0", "case1" and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = serve("case" + std::to_string(n++), c.body);
    // A row with an error text has no result to look at, so the loop goes on to the next row.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(c.platform, url), c.error);
      continue;
    }
    const auto info = check_as(c.platform, url);
    if (c.version.empty()) {
      EXPECT_FALSE(info.has_value());
    } else {
      // Stops the test here, because the lines below would read through an empty optional.
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->version, c.version);
      EXPECT_EQ(info->platform, c.platform);
      EXPECT_EQ(info->sha256, DIGEST);
    }
  }
}

// The address, digest and signature lose the white space around them, while the notes keep theirs.
TEST_F(CheckTest, ResultIsTrimmedAndDigestLowerCase) {
  // Inside the raw strings `\n` stays a backslash and an n, so it is the JSON parser that turns it
  // into a line break for the check to trim.
  const std::string url = serve("full", R"({"version": ")" + NEWER +
                                            R"(", "notes": "  Faster.  ", "linux": {"url": "  )" +
                                            server_.url("/f") + R"(  ", "sha256": "  )" +
                                            DIGEST_UPPER + R"(\n", "signature": " c2lnbmVk\n"}})");
  const auto info = check_as("linux", url);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, NEWER);
  EXPECT_EQ(info->url, server_.url("/f"));
  EXPECT_EQ(info->sha256, DIGEST);
  EXPECT_EQ(info->notes, "  Faster.  ");
  EXPECT_EQ(info->platform, "linux");
  EXPECT_EQ(info->signature, "c2lnbmVk");  // judged by the download, with the digest it computes
  EXPECT_EQ(user_agent_.get(), version::USER_AGENT);
}

// A newer version without a build for the platform is no error: the check returns nothing and
// leaves the reason in the log.
TEST_F(CheckTest, MissingEntryLogsAndSkips) {
  const std::string url = serve("nolinux", R"({"version": ")" + NEWER + R"(", "windows": {}})");
  EXPECT_FALSE(check_as("linux", url).has_value());
  EXPECT_NE(log_text().find("Update " + NEWER +
                            " exists but has no 'linux' build in the manifest. "
                            "Skipping."),
            std::string::npos);
}

// Uses the public check(), which is given no platform and has to find it itself. The manifest's
// key comes from platform_key(), so the test fits whichever system it runs on.
TEST_F(CheckTest, ThisSystemsKey) {
#ifdef __linux__
  EXPECT_EQ(platform_key(), "linux");
#endif
  const std::string url =
      serve("mine", R"({"version": ")" + NEWER + R"(", ")" + platform_key() + R"(": {"url": ")" +
                        server_.url("/x") + R"(", "sha256": ")" + DIGEST + R"("}})");
  const auto info = check(url, std::chrono::seconds(15), server_.trusting());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->platform, platform_key());
}

TEST_F(CheckTest, AddressAndTransportFailures) {
  // An empty address means no check at all, not a failure.
  EXPECT_FALSE(check_as("linux", "").has_value());
  EXPECT_EQ(error_of("linux", "http://localhost/m/x"), "The update URL must use https.");
  EXPECT_EQ(requests_.load(), 0);

  // Nothing was stored under this name, so the route answers 404.
  EXPECT_EQ(error_of("linux", server_.url("/m/absent")),
            "Could not read the update manifest: 404 Client Error: Not Found");

  // The first body breaks off after the colon. The second is complete, but 1e400 is beyond the
  // range of a double, which ends near 1.8e308.
  for (const std::string body : {"{\"version\": ", "{\"version\": \"9\", \"linux\": 1e400}"}) {
    const std::string bad = serve("bad", body);
    // rfind with position 0 tests only the start of the text; what follows the prefix is the
    // detail of the failure.
    EXPECT_EQ(error_of("linux", bad).rfind("The manifest is not valid JSON: ", 0), 0u)
        << error_of("linux", bad);
  }
  // A megabyte of nested lists: refused, where reading it naively runs the stack out.
  const std::string deep = serve("deep", std::string(500'000, '[') + std::string(500'000, ']'));
  // The body is 1,000,000 bytes, below the cap of 1,048,576, so the depth limit refuses it and not
  // the size limit.
  EXPECT_EQ(error_of("linux", deep), "The manifest is nested deeper than 256 levels");

  // The system store does not know the test CA.
  if (testing::under_wine()) GTEST_SKIP() << testing::WINE_TRUSTS_ANY_CERTIFICATE;
  // Were the server believed, this body would fail for its missing version, with a text that does
  // not have the prefix expected below.
  const std::string good = serve("good", "{}");
  try {
    check(good);
    ADD_FAILURE() << "an untrusted server was believed";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not read the update manifest: ", 0), 0u);
    // The message must not repeat the address.
    EXPECT_EQ(std::string(e.what()).find(good), std::string::npos);
  }
}

// The manifest is a few hundred bytes; a reply that never ends must not
// fill the memory.
TEST_F(CheckTest, ManifestReadIsCappedAtOneMebibyte) {
  const std::string head = R"({"version": ")" + OWN + "\"";
  // Pads with spaces, which JSON ignores, to exactly `size` bytes. With a head of 19 bytes and a
  // size of 1,048,576, that is 1,048,556 spaces and the closing brace.
  const auto manifest_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // At the limit the manifest is still read and parsed; it names the program's own version, so
  // there is no update.
  EXPECT_FALSE(check_as("linux", serve("exact", manifest_of(MAX_MANIFEST_BYTES))).has_value());
  const std::string text = error_of("linux", serve("over", manifest_of(MAX_MANIFEST_BYTES + 1)));
  // The prefix shows that reading failed; a manifest cut off at the limit and then parsed would be
  // reported as invalid JSON.
  EXPECT_EQ(text.rfind("Could not read the update manifest: ", 0), 0u) << text;
  EXPECT_EQ(MAX_MANIFEST_BYTES, 1'048'576u);
}

TEST_F(CheckTest, RedirectToPlainHttpIsRefused) {
  // The rule for the first address holds for a redirect's target too, with the same text.
  EXPECT_EQ(error_of("linux", server_.url("/to-plain")), "The update URL must use https.");
  EXPECT_EQ(plain_.requests(), 0);
}

// Valid JSON of another shape must end in an exception that is not an UpdateError, so callers can
// tell it from the expected failures.
TEST_F(CheckTest, JsonThatIsNotAnObjectIsUnexpected) {
  int n = 0;
  for (const char* body : {"[1, 2]", "\"1.0.2\"", "null", "3"}) {
    SCOPED_TRACE(body);
    const std::string url = serve("shape" + std::to_string(n++), body);
    try {
      check_as("linux", url);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError&) {
      // This handler stands before the general one, since the first handler that matches takes the
      // exception.
      ADD_FAILURE() << "reported as an UpdateError";
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace fendrel::update
