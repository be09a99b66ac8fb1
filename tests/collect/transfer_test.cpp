// Searches and the guarded transfer: caps, tiny bodies, files already there,
// error statuses, stops, wire faults, and failure texts that name no address.
#include "collect_fixture.h"

#include "tests/support/raw_server.h"

#include <thread>

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::RawServer;
using fendrel::testing::read_all;
using fendrel::testing::write_all;
using Outcome = Collector::Outcome;

// One session and one record serve a whole test, while each Collector from make() starts with its
// own result. Checks on result.failed therefore hold per engine, but lines, ticks and stop_flag
// belong to the fixture and carry over from one engine to the next unless a test clears them.
class TransferTest : public CollectTest {
 protected:
  // Nothing in this class creates the folder "t", so a successful _save_url has to make it. A test
  // that plants a file there first must create the folder itself.
  fs::path dest(const std::string& name = "file.bin") const { return tmp.path() / "t" / name; }

  // Fails the test when a text holds an address, a port or a key.
  void expect_no_address(const std::string& text, const std::string& port) const {
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    // The port is searched for with its colon, so the same digits in a byte count or a status do
    // not fail the test.
    EXPECT_EQ(text.find(":" + port), std::string::npos) << text;
    EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << text;
    // The search is case-sensitive: a text may say "HTTP 401" in capitals, but the scheme of a
    // URL, http or https, is caught.
    EXPECT_EQ(text.find("http"), std::string::npos) << text;
  }

  net::Session session;
  Manifest record;
};

TEST_F(TransferTest, SizeRules) {
  constexpr long long CAP = 1000;
  struct Case {
    const char* what;
    bool announced;
    std::size_t size;
    Outcome outcome;
    std::string why;
  };
  // The cap itself is allowed and one byte more is not. An announced 1001 is known from the reply
  // head, so the text can name it; without an announcement only the running count passes 1000, so
  // the text names the cap instead. At the low end 31 bytes count as empty and 32 are kept,
  // whether or not the size was announced.
  const std::vector<Case> cases{
      {"announced, equal to the cap", true, CAP, Outcome::New, ""},
      {"announced, one byte over", true, CAP + 1, Outcome::Fail, "too large (1001 bytes)"},
      {"unannounced, equal to the cap", false, CAP, Outcome::New, ""},
      {"unannounced, one byte over", false, CAP + 1, Outcome::Fail, "file exceeds 1000 bytes"},
      {"31 bytes", true, 31, Outcome::Fail, "empty file"},
      {"32 bytes", true, 32, Outcome::New, ""},
      {"unannounced 31 bytes", false, 31, Outcome::Fail, "empty file"},
  };
  // Each case has its own path and target, f0 to f6, so a file saved by one case cannot upset the
  // existence check of another.
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "/f" + std::to_string(i++);
    const std::string body = fake::bytes(c.size);
    if (c.announced) {
      fakes.cdn.file(path, body);
    } else {
      fakes.cdn.file_unannounced(path, body);
    }
    // A fresh engine per case lets the checks below expect exactly 0 or 1 failures.
    Collector engine = make({});
    const fs::path file = dest(path.substr(1));
    EXPECT_EQ(engine._save_url(session, fakes.cdn.url(path), file, {}, CAP), c.outcome) << c.what;
    if (c.outcome == Outcome::New) {
      EXPECT_EQ(read_all(file), body) << c.what;
      EXPECT_EQ(engine.result.failed, 0) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.what;
      EXPECT_EQ(engine.result.failed, 1) << c.what;
      EXPECT_EQ(
          engine.result.failures,
          (std::vector<std::pair<std::string, std::string>>{{file.filename().string(), c.why}}))
          << c.what;
    }
  }
  // The lines of all cases pile up in order. f0 is saved and logs nothing, so the first line is
  // about f1, the second case.
  EXPECT_EQ(lines[0], "Could not download f1 - too large (1001 bytes)");
}

TEST_F(TransferTest, ContentLengthThatIsNotAPlainNumberIsIgnored) {
  // Both the empty and the odd one: the running count against the cap decides.
  for (const std::string length : {"", "+1001"}) {
    // With "+1001" both sizes matter: a reader that believed the header would refuse the 1000-byte
    // body, either as over the cap or as one byte short. Ignoring it, 1000 passes and 1001 fails.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
      RawServer server([&](RawServer::Connection& conn) {
        // Without a usable length, the end of the connection marks the end of the body, hence the
        // Connection: close.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n" +
                  fake::bytes(size));
      });
      Collector engine = make({});
      const Outcome outcome = engine._save_url(session, server.url("/f"), dest(), {}, 1000);
      SCOPED_TRACE("Content-Length '" + length + "', " + std::to_string(size) + " bytes");
      if (size > 1000) {
        EXPECT_EQ(outcome, Outcome::Fail);
        EXPECT_FALSE(fs::exists(dest()));
        ASSERT_EQ(engine.result.failures.size(), 1u);
      } else {
        EXPECT_EQ(outcome, Outcome::New);
        EXPECT_EQ(fs::file_size(dest()), 1000u);
        // All rounds share one target. Left in place, this file would break the next round, which
        // expects that nothing exists after its 1001 bytes are refused.
        fs::remove(dest());
      }
    }
  }
}

TEST_F(TransferTest, OversizedAnnouncementIsRecordedEvenWhenStopped) {
  // The reply head arrives, then the user stops: the refusal is still a failure.
  fakes.cdn.handler("/big", [this](const auto&, httplib::Response& res) {
    // Set before the reply goes out, so the flag is already up when the client reads the head.
    // That head announces 2000 bytes against a cap of 1000, and the refusal counts, unlike a stop
    // in the middle of a body, which leaves failed at 0.
    stop_flag = true;
    res.set_content(fake::bytes(2000), "application/octet-stream");
  });
  Collector engine = make({});
  EXPECT_EQ(engine._save_url(session, fakes.cdn.url("/big"), dest(), {}, 1000), Outcome::Fail);
  EXPECT_EQ(engine.result.failed, 1);
  EXPECT_FALSE(fs::exists(dest()));
}

// _take adds to _save_url the check for an existing file, the progress tick and the entry in the
// record. One byte on disk is enough to count as done: it returns true, adds to skipped and sends
// no request. A file of zero bytes is treated as missing and downloaded over.
TEST_F(TransferTest, FilesAlreadyThere) {
  fakes.cdn.file("/f", fake::bytes(100));
  Collector engine = make({});

  fs::create_directories(dest().parent_path());
  write_all(dest("one"), "x");
  EXPECT_TRUE(engine._take(session, fakes.cdn.url("/f"), dest("one"), tmp.path(), record, "s",
                           "page", "a", "l"));
  EXPECT_EQ(read_all(dest("one")), "x");
  EXPECT_EQ(engine.result.skipped, 1);
  EXPECT_EQ(fakes.cdn.count("/f"), 0u);
  EXPECT_TRUE(record.doc.empty());  // a file found there is not recorded

  write_all(dest("zero"), "");
  EXPECT_TRUE(engine._take(session, fakes.cdn.url("/f"), dest("zero"), tmp.path(), record, "s",
                           "page", "a", "l"));
  EXPECT_EQ(fs::file_size(dest("zero")), 100u);
  EXPECT_EQ(fakes.cdn.count("/f"), 1u);
  EXPECT_EQ(engine.result.skipped, 1);
  ASSERT_EQ(record.doc["items"].size(), 1u);
  // The entry holds the path relative to the root passed to _take, here tmp.path(), so
  // <root>/t/zero becomes "t/zero".
  EXPECT_EQ(record.doc["items"][0]["file"], "t/zero");
  // The skipped file ticks just like the downloaded one, so progress moves on either way.
  EXPECT_EQ(ticks, (std::vector<Tick>{{0, 0, "one"}, {0, 0, "zero"}}));  // no run, no total
}

TEST_F(TransferTest, ErrorStatusNamesCodeAndReasonButNoAddress) {
  fakes.cdn.text("/missing", "<html>Not here</html>", 404, "text/html");
  Collector engine = make(ALL_KEYS);
  // One key travels in the query and another in a header. Both contain SENTINEL, so a single
  // search in expect_no_address covers the two.
  const std::string url = fakes.cdn.url("/missing") + "?key=PIXABAY-SENTINEL-KEY";
  EXPECT_FALSE(engine._take(session, url, dest("pixabay_1.jpg"), tmp.path(), record, "s", "p", "a",
                            "l", {{"Authorization", "PEXELS-SENTINEL-KEY"}}));
  ASSERT_EQ(engine.result.failures.size(), 1u);
  const std::string why = engine.result.failures[0].second;
  EXPECT_NE(why.find("404"), std::string::npos) << why;
  EXPECT_NE(why.find("Not Found"), std::string::npos) << why;
  // The log line and the stored failure carry the same reason, so checking "why" for addresses
  // covers both.
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not download pixabay_1.jpg - " + why}));
  expect_no_address(why, fakes.cdn.base().substr(17));
  EXPECT_EQ(ticks.size(), 1u);
  EXPECT_FALSE(fs::exists(dest("pixabay_1.jpg")));
}

TEST_F(TransferTest, NetworkFailuresNameTheirKindButNoAddress) {
  std::string closed_port;
  {
    // The server goes away at the end of this block and only its port number is kept, which gives
    // an address where nothing listens any more.
    RawServer gone([](RawServer::Connection&) {});
    closed_port = std::to_string(gone.port());
  }
  RawServer stall([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    c.pause(30s);  // never a byte of body: the idle limit ends it
  });
  RawServer drop([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(2000, 'x'));
  });
  // The 40 bytes are above the 32-byte minimum, so the "empty file" rule cannot be what refuses
  // them; the mismatch with the announced 100 has to be noticed.
  RawServer short_body([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
           std::string(40, 'x'));
  });
  RawServer not_http([](RawServer::Connection& c) { c.send("SSH-2.0-OpenSSH_9.2\r\n"); });

  Collector engine = make(ALL_KEYS);
  // The targets cover a refused connection, a stalled body, two bodies cut short, a reply that is
  // not HTTP and a scheme other than http. Each URL carries a key, so a text that quotes its URL
  // fails the check. The ftp URL names no port; 21 is that scheme's default.
  const std::vector<std::pair<std::string, std::string>> targets{
      {"http://127.0.0.1:" + closed_port + "/f?key=PIXABAY-SENTINEL-KEY", closed_port},
      {stall.url("/f?key=PIXABAY-SENTINEL-KEY"), std::to_string(stall.port())},
      {drop.url("/f?key=PIXABAY-SENTINEL-KEY"), std::to_string(drop.port())},
      {short_body.url("/f?key=PIXABAY-SENTINEL-KEY"), std::to_string(short_body.port())},
      {not_http.url("/f?key=PIXABAY-SENTINEL-KEY"), std::to_string(not_http.port())},
      {"ftp://127.0.0.1/f?key=PIXABAY-SENTINEL-KEY", "21"},
  };
  for (const auto& [url, port] : targets) {
    // One engine takes all the targets and its failures add up, so each round compares with the
    // count before it.
    const long long before = engine.result.failed;
    // The cap lies far above every announced length, so no target can fail for its size.
    EXPECT_EQ(engine._save_url(session, url, dest(), {}, 100'000), Outcome::Fail) << port;
    EXPECT_EQ(engine.result.failed, before + 1) << port;
    EXPECT_FALSE(fs::exists(dest())) << port;
    expect_no_address(engine.result.failures.back().second, port);
    expect_no_address(lines.back(), port);
  }
}

TEST_F(TransferTest, StopDuringTheBodyLeavesNothing) {
  fakes.cdn.handler("/long", [this](const auto&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp4",
                                     [this](std::size_t offset, httplib::DataSink& sink) {
                                       // The offset is the number of bytes sent so far. Pieces go
                                       // out at 0, 65536, 131072 and 196608, and at 262144 the
                                       // body is finished. The stop is set after the first, while
                                       // three are still to come.
                                       if (offset >= 4 * 65'536) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::string block = fake::bytes(65'536);
                                       sink.write(block.data(), block.size());
                                       if (offset == 0)
                                         stop_flag = true;  // Stop pressed after the first piece
                                       // Returning false would make httplib break off the reply,
                                       // and the client would then meet a wire fault instead of a
                                       // stop.
                                       return true;
                                     });
  });
  Collector engine = make({});
  EXPECT_FALSE(engine._take(session, fakes.cdn.url("/long"), dest("v.mp4"), tmp.path(), record, "s",
                            "p", "a", "l", {}, MAX_BYTES_VIDEO));
  EXPECT_FALSE(fs::exists(dest("v.mp4")));
  // A stopped transfer returns the same false as a failed one. Only the untouched count, the empty
  // failure list and the missing log line tell the two apart.
  EXPECT_EQ(engine.result.failed, 0);
  EXPECT_TRUE(engine.result.failures.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ticks, (std::vector<Tick>{{0, 0, "v.mp4"}}));

  // Asked before the download: no request at all.
  fakes.cdn.clear_requests();
  // stop_flag is still true from the body above. The outcome is Fail although no failure is
  // counted, so a caller cannot take Fail alone as proof of an error.
  EXPECT_EQ(engine._save_url(session, fakes.cdn.url("/long"), dest(), {}), Outcome::Fail);
  EXPECT_EQ(fakes.cdn.requests().size(), 0u);
}

TEST_F(TransferTest, FailuresBeyondFiftyAreCountedAndLoggedButNotStored) {
  fakes.cdn.text("/gone", "", 410);
  Collector engine = make({});
  for (int i = 1; i <= 51; ++i) {
    EXPECT_EQ(engine._save_url(session, fakes.cdn.url("/gone"), dest("f" + std::to_string(i)), {}),
              Outcome::Fail);
  }
  EXPECT_EQ(engine.result.failed, 51);
  EXPECT_EQ(engine.result.failures.size(), 50u);
  // The earliest failures are the ones kept: after 51 of them the last one stored is f50, and f51
  // shows only in the count and in the log.
  EXPECT_EQ(engine.result.failures.back().first, "f50");
  EXPECT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.back(), "Could not download f51 - 410 Client Error: Gone");
}

// _search gives back the list found under the named member, or an empty list when anything is
// wrong. A search that goes wrong costs at most one log line and never adds to result.failed.
TEST_F(TransferTest, SearchReplies) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string content_type;
    std::string line;  // empty: nothing logged
  };
  // Error statuses and bodies that cannot be read log a line. Valid JSON whose list is absent,
  // null, of another type or empty stays silent, as a search without hits does. In "deep member"
  // 300 nested lists pass the limit of 256 although the reply is an object with the right member.
  const std::vector<Case> cases{
      {"401", 401, R"({"error": "Unauthorized"})", "application/json",
       "Pexels photos refused the key (HTTP 401). Check it in Settings."},
      {"403", 403, R"({"errors": ["OAuth error"]})", "application/json",
       "Pexels photos refused the key (HTTP 403). Check it in Settings."},
      {"429", 429, "Too many requests", "text/plain",
       "Pexels photos is rate-limiting us. Try again in a few minutes."},
      {"500", 500, "oops", "text/plain",
       "Pexels photos search failed: 500 Server Error: Internal Server Error"},
      {"html", 200, "<!DOCTYPE html><html><body>Maintenance</body></html>", "text/html",
       "Pexels photos search failed: the reply is not valid JSON: syntax error at byte 1"},
      // A megabyte of nested lists: refused, where reading it naively runs the stack out.
      {"deep", 200, std::string(500'000, '[') + std::string(500'000, ']'), "application/json",
       "Pexels photos search failed: the reply is nested deeper than 256 levels"},
      {"deep member", 200, "{\"photos\": " + std::string(300, '[') + std::string(300, ']') + "}",
       "application/json",
       "Pexels photos search failed: the reply is nested deeper than 256 levels"},
      {"no member", 200, R"({"total_results": 0})", "application/json", ""},
      {"null member", 200, R"({"photos": null})", "application/json", ""},
      {"object member", 200, R"({"photos": {"id": 1}})", "application/json", ""},
      {"not an object", 200, R"([{"id": 1}])", "application/json", ""},
      {"empty", 200, R"({"photos": []})", "application/json", ""},
  };
  for (const Case& c : cases) {
    fakes.pexels.text("/v1/search", c.body, c.status, c.content_type);
    lines.clear();
    Collector engine = make(ALL_KEYS);
    const Json list =
        engine._search(session, fakes.pexels.url("/v1/search?key=PEXELS-SENTINEL-KEY"),
                       "Pexels photos", {}, "photos");
    EXPECT_TRUE(list.empty()) << c.what;
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.what;
    EXPECT_EQ(engine.result.failed, 0) << c.what;
  }

  // Only the list itself is checked, not what it holds: the number, the text and the empty object
  // all come back, so code that walks the list must check each element.
  fakes.pexels.json("/v1/search", Json{{"photos", Json::array({1, "two", Json::object()})}});
  Collector engine = make({});
  EXPECT_EQ(engine._search(session, fakes.pexels.url("/v1/search"), "Pexels photos", {}, "photos"),
            Json::array({1, "two", Json::object()}));

  // A stop asked before the search: no request, no line.
  stop_flag = true;
  fakes.pexels.clear_requests();
  lines.clear();
  EXPECT_TRUE(engine._search(session, fakes.pexels.url("/v1/search"), "X", {}, "photos").empty());
  EXPECT_EQ(fakes.pexels.requests().size(), 0u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(TransferTest, AddItemKeepsTheFirstEntryOfAFile) {
  Collector engine = make({});
  engine._add_item(record, fs::path("backgrounds") / "a.jpg", "pexels", "u", "x", "L");
  // This is a copy, so the later comparison would notice if a second call changed the stored
  // entry.
  const Json first = record.doc["items"][0];
  // Written with a backslash, this still names the file of the first entry. The call is dropped as
  // a duplicate, with its different source and texts, so three calls leave two entries.
  engine._add_item(record, "backgrounds\\a.jpg", "pixabay", "v", "y", "M");
  engine._add_item(record, "icons/b.png", "pixabay", "v", "y", "M");
  ASSERT_EQ(record.doc["items"].size(), 2u);
  EXPECT_EQ(record.doc["items"][0], first);
  EXPECT_EQ(record.doc["items"][1]["file"], "icons/b.png");
}

}  // namespace
}  // namespace fendrel::collect::testing_support
