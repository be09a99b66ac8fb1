// The verified download against files served over loopback HTTPS; the
// temporary folder is private to each test, so "nothing left behind" is
// checked on the real folder.
#include "update/updater.h"

#include "base/log.h"
#include "tests/support/wine.h"
#include "tests/update/https_fixture.h"
#include "tests/update/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fendrel::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::PrivateTempFolder;
using testing::sha256_hex;
using testing::TempDir;

// The literal is in two parts because E is a hex digit and would otherwise be read as part of the
// `\x7f` escape. With the padding the file is 5004 bytes.
const std::string ELF = std::string(
                            "\x7f"
                            "ELF",
                            4) +
                        std::string(5000, '\1');
// Begins with the two letters the windows check looks for; the rest is filler that no check
// interprets.
const std::string EXE = "MZ" + std::string(5000, '\2');

// Downloads from a local HTTPS server into a private temporary folder. offer() gives a release in
// which the file, digest and signature agree; a test then spoils one part and looks at the error,
// the requests made and what is left in the folder.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/file/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so the tests can tell an offer refused before fetching from one
      // refused after.
      ++file_requests_;
      // Copied under the lock, so a test can replace or erase the file without touching a reply in
      // progress.
      const auto bytes = files_.with([&](auto& files) {
        const auto it = files.find(req.matches[1]);
        return it == files.end() ? std::optional<std::string>() : it->second;
      });
      if (!bytes) {
        res.status = 404;
        return;
      }
      res.set_content(*bytes, "application/octet-stream");
    });
    // An ELF header and then zeros, `n` bytes in all, streamed without being held.
    server_.routes().Get(
        R"(/zeros/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
          // The route's pattern lets only digits through, so stoull has a number to read.
          const std::size_t total = std::stoull(req.matches[1]);
          // The reply declares its full length, and the provider is called again with a growing
          // offset until that many bytes are sent.
          res.set_content_provider(
              total, "application/octet-stream",
              [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                static const std::string zeros(1 << 16, '\0');
                // A copy, because the shared block of 65,536 zeros must stay unchanged. The last
                // piece is cut to the length still wanted.
                std::string piece = zeros.substr(0, std::min(length, zeros.size()));
                // Places the magic by its offset in the whole file, so it comes out right even if
                // the first piece is shorter than four bytes: at offset 2, `i` starts at 2 and the
                // piece begins with "LF".
                for (std::size_t i = offset; i < 4 && i < offset + piece.size(); ++i)
                  piece[i - offset] =
                      "\x7f"
                      "ELF"[i];
                return sink.write(piece.data(), piece.size());
              });
        });
    // Never ends: the download has to stop by itself.
    server_.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // A chunked reply declares no length, so the client can notice the size only by counting
      // what arrives.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         static const std::string zeros(1 << 16, '\0');
                                         // The sink is not told that the data is done, so this
                                         // goes on until a write fails because the client has hung
                                         // up.
                                         return sink.write(zeros.data(), zeros.size());
                                       });
    });
    // Sends the download on to plain http.
    server_.routes().Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.url("/fendrel"), 302);
    });
    server_.start();
    log::setup(dir_ / "fendrel.log", false);
  }
  // The server stops first because its handlers use this fixture's members; the log closes before
  // dir_ is removed.
  void TearDown() override {
    server_.stop();
    log::shutdown();
  }

  // `bytes` released by the maker as 1.0.2 of the `platform` program (this
  // system's when empty).
  UpdateInfo offer(const std::string& name, const std::string& bytes,
                   const std::string& platform = "linux") {
    // Stores the file under `name`, replacing an earlier one, and describes it with its true
    // digest and a matching signature. Later changes to the stored file do not alter the returned
    // info.
    files_.with([&](auto& files) { files[name] = bytes; });
    // An empty platform stays empty in the info, while the signature names the real one, so the
    // download has to work out the same platform itself.
    return {"1.0.2",
            server_.url("/file/" + name),
            sha256_hex(bytes),
            "",
            platform,
            key_.sign_release(platform.empty() ? platform_key() : platform, "1.0.2", bytes)};
  }
  // Without `options` the fixture's own are used; a default argument cannot name a member object,
  // hence the pointer.
  std::string error_of(const UpdateInfo& info, const net::SessionOptions* options = nullptr) {
    try {
      // The returned path is dropped, so a download that succeeds leaves its file in tmp_ for the
      // caller to remove.
      download(info, options ? *options : server_.trusting(), key_.public_b64());
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "(no UpdateError)";
  }
  // Flushes first, so that records still waiting are in the file when it is read.
  std::string log_text() {
    log::flush();
    return testing::read_all(dir_ / "fendrel.log");
  }

  // Plays the maker: offer() signs with it, and its public half is handed to download().
  testing::SigningKey key_;
  std::atomic<int> file_requests_{0};
  TempDir dir_;
  HttpsServer server_{dir_.path()};
  PrivateTempFolder tmp_;  // after dir_, which must not land in it
  testing::Guarded<std::map<std::string, std::string>> files_;
  testing::PlainServer plain_{ELF};
};

TEST_F(DownloadTest, VerifiedFileInTheTemporaryFolder) {
  struct Kind {
    std::string platform;
    std::string bytes;
    std::string suffix;
  };
  // The darwin bytes are no executable and still pass: for that platform no file magic is asked
  // for.
  for (const Kind& k : {Kind{"linux", ELF, ""}, Kind{"windows", EXE, ".exe"},
                        Kind{"darwin", "anything at all", ""}}) {
    SCOPED_TRACE(k.platform);
    const fs::path file =
        download(offer(k.platform, k.bytes, k.platform), server_.trusting(), key_.public_b64());
    EXPECT_EQ(file.parent_path(), tmp_.path());
    const std::string name = file.filename().string();
    EXPECT_EQ(name.rfind("fendrel_update_", 0), 0u) << name;
    EXPECT_EQ(file.extension().string(), k.suffix);
    EXPECT_EQ(testing::read_all(file), k.bytes);
#ifndef _WIN32  // Windows: the folder's ACL decides (the Windows tests check it)
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    fs::remove(file);
  }
}

TEST_F(DownloadTest, EmptyPlatformMeansThisSystem) {
#ifdef _WIN32
  const std::string& mine = EXE;
#else
  const std::string& mine = ELF;
#endif
  // The file must start as this system's programs do, because the empty platform is resolved
  // before the magic is checked.
  const fs::path file = download(offer("mine", mine, ""), server_.trusting(), key_.public_b64());
  EXPECT_EQ(testing::read_all(file), mine);
}

TEST_F(DownloadTest, RefusalsLeaveNothingBehind) {
  // The digest and signature are made for the 5004 bytes of ELF; the line below then swaps in a
  // file of 5005 bytes, as if it had changed on the host.
  UpdateInfo tampered = offer("tampered", ELF);
  files_.with([](auto& files) { files["tampered"] = ELF + "!"; });
  const std::string actual = sha256_hex(ELF + "!");
  // The offer is complete, but its file is erased again, so the route answers 404.
  UpdateInfo missing = offer("gone", ELF);
  files_.with([](auto& files) { files.erase("gone"); });

  struct Case {
    const char* name;
    UpdateInfo info;
    std::string error;
  };
  // Apart from the tampered and the missing file, the digests and signatures here are right, so
  // the magic or the address must be what refuses them.
  const std::vector<Case> cases = {
      {"checksum", tampered,
       "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
       "installed.\n"
       "  expected: " +
           tampered.sha256 + "\n  actual:   " + actual},
      {"linux wants ELF", offer("pe", EXE, "linux"),
       "The downloaded file is not a Linux executable."},
      {"windows wants MZ", offer("elf", ELF, "windows"),
       "The downloaded file is not a Windows executable."},
      {"shorter than the magic",
       offer("short",
             "\x7f"
             "E",
             "linux"),
       "The downloaded file is not a Linux executable."},
      {"empty", offer("empty", "", "windows"), "The downloaded file is not a Windows executable."},
      {"error status", missing, "404 Client Error: Not Found"},
      {"plain http address",
       {"1.0.2", plain_.url("/fendrel"), sha256_hex(ELF), "", "linux",
        key_.sign_release("linux", "1.0.2", ELF)},
       "The download URL must use https."},
      {"redirect to plain http",
       {"1.0.2", server_.url("/to-plain"), sha256_hex(ELF), "", "linux",
        key_.sign_release("linux", "1.0.2", ELF)},
       "The download URL must use https."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.info), c.error);
    // Checked after every row, so that a leftover is reported under the name of the row that made
    // it.
    EXPECT_TRUE(tmp_.names().empty());
  }
  EXPECT_EQ(plain_.requests(), 0);  // not a byte over plain http
}

// Separates two kinds of refusal: a signature that is malformed is turned down before the file is
// requested, while a well-formed one can be judged only after the download.
TEST_F(DownloadTest, OnlyTheMakersSignatureInstalls) {
  const testing::SigningKey stranger;
  const std::string sig_of_other = key_.sign_release("linux", "1.0.2", ELF + "other");
  const std::string good = key_.sign_release("linux", "1.0.2", ELF);
  // The raw signature, not its base64 text. One bit is then changed, so it keeps its length and
  // encoding and fails only when it is verified.
  std::string flipped = key_.sign(signed_statement("linux", "1.0.2", sha256_hex(ELF)));
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // 64 bytes in the other alphabet ("-_" for "+/"), which is not what the maker writes.
  std::string url_safe = testing::base64(std::string(64, '\xfb'));
  // Bytes of 0xfb encode to "+/v7" repeated, so both letters that differ between the alphabets
  // occur, and the result starts "-_v7". It still stands for 64 bytes, which leaves the alphabet
  // as the reason for refusal.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    const char* name;
    std::string signature;
    std::string sha256;   // empty: the file's own
    std::string error;    // empty: installs
    bool fetched = true;  // false: refused before a byte is fetched
  };
  // Only the start of the message, which goes on with the two digests.
  const std::string checksum = "Checksum mismatch.";
  // The last row shows the order after the download: its signature fits the file, yet the checksum
  // error comes out, because the manifest's digest is compared first.
  const std::vector<Case> cases = {
      {"good", good, "", ""},
      {"signature of another file", sig_of_other, "", NOT_SIGNED_TEXT},
      {"signed by another key", stranger.sign_release("linux", "1.0.2", ELF), "", NOT_SIGNED_TEXT},
      {"absent", "", "", NOT_SIGNED_TEXT, false},
      {"not base64", "not base64 at all!", "", NOT_SIGNED_TEXT, false},
      {"url-safe alphabet", url_safe, "", NOT_SIGNED_TEXT, false},
      {"wrong length", testing::base64(key_.sign("x").substr(0, 63)), "", NOT_SIGNED_TEXT, false},
      {"digest right, signature wrong", testing::base64(flipped), "", NOT_SIGNED_TEXT},
      {"signature right, digest wrong", good, sha256_hex(ELF + "x"), checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Begins each row with a valid offer, then replaces the signature and, where the row has one,
    // the digest.
    UpdateInfo info = offer("signed", ELF);
    info.signature = c.signature;
    if (!c.sha256.empty()) info.sha256 = c.sha256;
    // The counter runs on through the rows, so the difference gives the requests of this one.
    const int requests_before = file_requests_.load();
    const std::string error = error_of(info);
    EXPECT_EQ(file_requests_.load() - requests_before, c.fetched ? 1 : 0);
    if (c.error.empty()) {
      EXPECT_EQ(error, "(no UpdateError)");
      // A row that installs leaves its file behind, which would make the next row's check for an
      // empty folder fail.
      for (const auto& name : tmp_.names()) fs::remove(tmp_.path() / name);
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_TRUE(tmp_.names().empty());
    }
  }
}

// The signature binds the version and the platform to the digest: what the
// update host says of a file it cannot change.
TEST_F(DownloadTest, TheSignatureBindsVersionAndPlatform) {
  // Still starts with the ELF magic but has a digest of its own, so it passes as a Linux program
  // and the signed version is what refuses it.
  const std::string OLD_ELF = ELF + "1.0.0";
  struct Case {
    const char* name;
    std::string platform;  // the program's own
    std::string version;   // what the manifest says
    std::string bytes;     // the file served, with its own digest
    std::string signature;
    std::string error;    // empty: installs
    std::string warning;  // the WARNING record's reason
  };
  // The bytes fit the platform in each row, so the signature decides. The log puts a "v" before
  // the version, which turns "v1.0.2" into "vv1.0.2"; the unlike spelling is refused because the
  // version is signed as text.
  const std::vector<Case> cases = {
      {"as released", "linux", "1.0.2", ELF, key_.sign_release("linux", "1.0.2", ELF), "", ""},
      {"windows as released", "windows", "1.0.2", EXE, key_.sign_release("windows", "1.0.2", EXE),
       "", ""},
      {"an older release offered as newer", "linux", "1.0.2", OLD_ELF,
       key_.sign_release("linux", "1.0.0", OLD_ELF), NOT_SIGNED_TEXT,
       "Refused update v1.0.2: its signature does not match version 1.0.2 of the linux program "
       "with this file's digest under the built-in public key."},
      {"a version written otherwise than signed", "linux", "v1.0.2", ELF,
       key_.sign_release("linux", "1.0.2", ELF), NOT_SIGNED_TEXT,
       "Refused update vv1.0.2: its signature does not match version v1.0.2 of the linux program"},
      {"the windows release offered to linux", "linux", "1.0.2", ELF,
       key_.sign_release("windows", "1.0.2", ELF), NOT_SIGNED_TEXT,
       "Refused update v1.0.2: it is signed as the windows program, not the linux one."},
      {"the linux release offered to windows", "windows", "1.0.2", EXE,
       key_.sign_release("linux", "1.0.2", EXE), NOT_SIGNED_TEXT,
       "Refused update v1.0.2: it is signed as the linux program, not the windows one."},
      {"signed over the file, as older releases were", "linux", "1.0.2", ELF, key_.sign_b64(ELF),
       OLD_SIGNATURE_TEXT,
       "Refused update v1.0.2: it is signed over the file alone, as releases before the update "
       "statement were, which leaves its version and platform unsigned; a newer release is "
       "needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // offer() signs the file as 1.0.2; the row's version and signature replace that below.
    UpdateInfo info = offer("bound", c.bytes, c.platform);
    info.version = c.version;
    info.signature = c.signature;
    try {
      const fs::path file = download(info, server_.trusting(), key_.public_b64());
      // Reached when nothing was thrown, so a row that expects a refusal fails here.
      EXPECT_EQ(c.error, "") << "installed";
      fs::remove(file);
    } catch (const UpdateNotSigned& e) {
      // Compared as a std::string, by content. An error outside this type is not caught and ends
      // the test.
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_TRUE(tmp_.names().empty());
    if (!c.warning.empty()) {
      // The log grows from row to row, so the record is searched for in the whole text.
      EXPECT_NE(log_text().find("WARNING updater: " + c.warning), std::string::npos) << log_text();
    }
  }
  // The user's box for a release of the previous tool is its own refusal.
  UpdateInfo info = offer("old-style", ELF);
  // Signs the bytes of the file instead of the statement about them.
  info.signature = key_.sign_b64(ELF);
  EXPECT_THROW(download(info, server_.trusting(), key_.public_b64()), UpdateSignedTheOldWay);
}

TEST(SignedStatement, IsTheDocumentedBytes) {
  // The digest goes in as upper case and comes out as lower case, so both spellings give the same
  // signed bytes. The last line ends with a line break too, and that is part of what is signed.
  EXPECT_EQ(signed_statement("linux", "1.0.2",
                             "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
            "product: fendrel\n"
            "platform: linux\n"
            "version: 1.0.2\n"
            "sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n");
}

// The release tool signs what the program verifies: the same bytes, from the
// tool's own `statement` command.
TEST(SignedStatement, TheReleaseToolWritesTheSameBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "the release tool runs on Linux";
#else
  // Any digest will do, since the tool is given the digest and not a file.
  const std::string sha = sha256_hex("the program");
  for (const std::string platform : {"linux", "windows"}) {
    SCOPED_TRACE(platform);
    // The single quotes keep a source path with spaces in one piece for the shell.
    const std::string command = std::string("bash '") + FENDREL_SOURCE_DIR +
                                "/tools/release' statement " + platform + " 10.20.3 " + sha;
    // The deleter closes the pipe if the test leaves early.
    std::unique_ptr<FILE, decltype(&pclose)> tool(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(tool);
    std::string printed;
    char buffer[256];
    // fread returns 0 at the end of the output, which ends the loop; `n` bytes are appended, so no
    // terminator is needed.
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, tool.get()))
      printed.append(buffer, n);
    // release() takes the pipe from the smart pointer so that it is not closed twice. The result
    // is 0 when the tool exited without an error.
    EXPECT_EQ(pclose(tool.release()), 0);
    EXPECT_EQ(printed, signed_statement(platform, "10.20.3", sha));
  }
#endif
}

TEST_F(DownloadTest, NoPublicKeyInstallsNothing) {
  // A build without the maker's key (a development build) trusts no signature.
  for (const std::string& key : {std::string(), std::string("c2hvcnQ="), key_.sign_b64("x")}) {
    // Three unusable keys: none, one of the wrong form, and a signature where a key belongs.
    SCOPED_TRACE(key);
    try {
      // The offer is right in every part under key_, so only the key handed in can be the reason
      // for the refusal.
      download(offer("signed", ELF), server_.trusting(), key);
      ADD_FAILURE() << "installed without a usable key";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), NOT_SIGNED_TEXT);
    }
    EXPECT_TRUE(tmp_.names().empty());
  }
}

TEST_F(DownloadTest, UntrustedServer) {
  if (testing::under_wine()) GTEST_SKIP() << testing::WINE_TRUSTS_ANY_CERTIFICATE;
  // Default options rely on the system's certificate store, which does not hold the test server's
  // authority.
  const net::SessionOptions system_store;
  const std::string text = error_of(offer("x", ELF), &system_store);
  EXPECT_NE(text, "(no UpdateError)");
  // The message must not name the host.
  EXPECT_EQ(text.find("localhost"), std::string::npos) << text;
  EXPECT_TRUE(tmp_.names().empty());
}

TEST_F(DownloadTest, ExactlyTheLimitPasses) {
  // Past the size and the digest, the signature refuses them; looking for a
  // signature over the file, as older releases made, reads all 300 MB. No
  // file is left.
  const UpdateInfo info{"1.0.2",
                        server_.url("/zeros/" + std::to_string(MAX_DOWNLOAD_BYTES)),
                        "908981c6ea984aeb63ffeb7ca6b89e2f86961f248906f7000b97e3b3db530401",
                        "",
                        "linux",
                        key_.sign_b64("other bytes")};
  // A size or digest refusal would give another text, so this one shows that both were passed.
  EXPECT_EQ(error_of(info), NOT_SIGNED_TEXT);
  EXPECT_TRUE(tmp_.names().empty());
}

TEST_F(DownloadTest, OneByteOverTheLimitFails) {
  // Refused for its size, before any digest is compared.
  const UpdateInfo info{"1.0.2",
                        server_.url("/zeros/" + std::to_string(MAX_DOWNLOAD_BYTES + 1)),
                        std::string(64, '0'),
                        "",
                        "linux",
                        key_.sign_b64("x")};
  EXPECT_EQ(error_of(info), "The file is unexpectedly large. Aborting.");
  EXPECT_TRUE(tmp_.names().empty());
}

TEST_F(DownloadTest, EndlessBodyStopsAtTheLimit) {
  // With no declared length to go by, the download must stop from its own count; one that did not
  // would keep this test from ending.
  const UpdateInfo info{"1.0.2", server_.url("/endless"), std::string(64, '0'), "",
                        "linux", key_.sign_b64("x")};
  EXPECT_EQ(error_of(info), "The file is unexpectedly large. Aborting.");
  EXPECT_TRUE(tmp_.names().empty());
}

}  // namespace
}  // namespace fendrel::update
