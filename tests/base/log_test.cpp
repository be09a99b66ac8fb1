/*
 * Checks the layout of log records, the details added for errors, the rotation of full files, and
 * writing from several threads or without a usable file. The tests point the log at a file in a
 * temporary folder through setup, write through Logger objects and read the files back. The log is
 * shared by the whole process and a Logger carries just a name, so setup must come before the
 * records, and the fixture shuts the log down after each test. Files are read while the log is
 * still open, so a record must reach its file without waiting for shutdown.
 */
#include "base/log.h"

#include "base/stack_trace.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fendrel {
namespace {
namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The line break that ends the last record adds no empty entry, so the number of lines can be
// compared with the number of records.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_all(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, and before the members are destroyed, so the
  // log lets go of its file while the folder object still exists.
  void TearDown() override { log::shutdown(); }
  TempDir dir;
  // Built from dir and so declared after it, as members are initialised in the order of their
  // declaration.
  fs::path file = dir / "fendrel.log";
};

TEST_F(LogTest, RecordLayoutPadsTheLevelToSevenCharacters) {
  ASSERT_TRUE(log::setup(file, false));
  const log::Logger logger{"config_manager"};
  logger.info("Created {} with default settings.", "x");
  logger.warning("w");
  logger.critical("c");
  logger.debug("never written");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  // The stamp takes 10 characters for the date, a blank, 8 for the time, a comma, 3 for the
  // milliseconds and a closing blank: 24 in all, which is where the substr calls below begin. INFO
  // is filled up to seven characters; CRITICAL has eight and is written in full, not cut.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  EXPECT_EQ(lines[0].substr(24), "INFO    config_manager: Created x with default settings.");
  EXPECT_EQ(lines[1].substr(24), "WARNING config_manager: w");
  EXPECT_EQ(lines[2].substr(24), "CRITICAL config_manager: c");
}

TEST_F(LogTest, ErrorDetailsFollowOnTheNextLine) {
  ASSERT_TRUE(log::setup(file, false));
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    log::Logger{"collector_app"}.critical_with(std::current_exception(),
                                               "The program stopped unexpectedly.");
  }
  const auto lines = lines_of(file);
  // At least two lines, not exactly two, because a stack trace may follow the error's type and
  // message.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("CRITICAL collector_app: The program stopped unexpectedly."),
            std::string::npos);
  EXPECT_NE(lines[1].find("std::runtime_error: disk on fire"), std::string::npos);
}

// Kept out of line so that this function and worker_step have frames of their own; the stack test
// looks for both names in the record. A value of `why` above 0 throws, any other returns normally.
[[gnu::noinline]] void fail_deep_inside(int why) {
  if (why > 0) throw std::runtime_error("thrown far below the catch");
}
[[gnu::noinline]] void worker_step(int why) {
  fail_deep_inside(why);
  asm volatile("");  // keeps this frame from becoming a tail call
}

// The trace names the function that threw, even when the error is caught,
// kept and logged later, on the thread that caught it.
TEST_F(LogTest, ErrorRecordsCarryTheStackWhereTheErrorWasThrown) {
  if (log::stack_trace(nullptr).empty()) GTEST_SKIP() << "no stack traces in this build";
  ASSERT_TRUE(log::setup(file, false));
  std::exception_ptr kept;
  try {
    worker_step(1);
  } catch (...) {
    kept = std::current_exception();
  }
  // Another exception is thrown and caught between keeping the first and logging it. A trace
  // remembered merely as the latest throw would now belong to the wrong error, so this shows that
  // the trace goes with the kept exception.
  try {
    throw std::logic_error("an unrelated error in between");
  } catch (...) {
  }
  log::Logger{"collector_app"}.error_with(kept, "[ERROR] Collection failed.");
  const std::string record = read_all(file);
  EXPECT_NE(record.find("Stack (where it was thrown):"), std::string::npos) << record;
  const auto at = record.find("fail_deep_inside");
  ASSERT_NE(at, std::string::npos) << record;
  // A smaller offset in the record means a frame nearer to the throw.
  EXPECT_LT(at, record.find("worker_step")) << "innermost frame first";
  EXPECT_NE(record.find("log_test.cpp:"), std::string::npos) << "file and line: " << record;
}

TEST_F(LogTest, ARecordThatWouldReachOneMebibyteRotatesFirst) {
  const log::Logger logger{"t"};
  // The stamp has a fixed width, so this sample is as long as the record written later, though its
  // time differs. The added line break counts towards the file size too.
  const std::string record_text = log::format_record(log::Level::Info, "t", "hello") + "\n";
  const std::size_t record = record_text.size();

  // One byte short of the limit after the record: no rotation.
  write_all(file, std::string(log::ROTATE_BYTES - record - 1, 'a'));
  // setup must keep what the file already holds and append to it: the prefilled bytes plus one
  // record come to exactly ROTATE_BYTES - 1.
  ASSERT_TRUE(log::setup(file, false));
  logger.info("hello");
  EXPECT_FALSE(fs::exists(dir / "fendrel.log.1"));
  EXPECT_EQ(fs::file_size(file), log::ROTATE_BYTES - 1);

  // Exactly at the limit: the old file moves to .1 and the record starts a new one.
  log::shutdown();
  write_all(file, std::string(log::ROTATE_BYTES - record, 'b'));
  ASSERT_TRUE(log::setup(file, false));
  logger.info("hello");
  // The new record is not in the old file, whose size is unchanged, and is the only content of the
  // new one. The limit is thus checked before writing, and a file never reaches it.
  EXPECT_EQ(fs::file_size(dir / "fendrel.log.1"), log::ROTATE_BYTES - record);
  EXPECT_EQ(fs::file_size(file), record);
}

TEST_F(LogTest, KeepsAtMostTwoBackupsNewestFirst) {
  // Each file is filled with its own character so that it can be recognised after the move. With
  // 10 bytes left below the limit any record forces a rotation, as the time stamp alone is longer.
  // The former .2 is the oldest and must drop out.
  const std::pair<const char*, char> files[] = {
      {"fendrel.log", 'x'}, {"fendrel.log.1", '1'}, {"fendrel.log.2", '2'}};
  for (const auto& [name, fill] : files)
    write_all(dir / name, std::string(log::ROTATE_BYTES - 10, fill));
  ASSERT_TRUE(log::setup(file, false));
  log::Logger{"t"}.info("after rotation");
  EXPECT_EQ(read_all(dir / "fendrel.log.1")[0], 'x');  // the former log file
  EXPECT_EQ(read_all(dir / "fendrel.log.2")[0], '1');  // the former .1
  EXPECT_FALSE(fs::exists(dir / "fendrel.log.3"));
  EXPECT_NE(read_all(file).find("after rotation"), std::string::npos);
}

TEST_F(LogTest, ThreadsNeverInterleaveRecordsAcrossRotations) {
  ASSERT_TRUE(log::setup(file, false));
  // Ten thousand records of about 228 bytes each come to nearly 2.3 MB, more than two full files,
  // so rotation happens while the threads are still writing.
  constexpr int THREADS = 4, EACH = 2500;
  const std::string payload(180, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      const log::Logger logger{"worker"};
      for (int i = 0; i < EACH; ++i) logger.info("{}-{} {}", t, i, payload);
    });
  for (auto& t : threads) t.join();

  // The pattern is anchored at both ends and wants exactly 180 p's, so a record cut in two, or
  // mixed with another thread's, fails to match.
  const std::regex whole(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO    worker: \d-\d+ p{180}$)");
  int seen = 0;
  for (const char* name : {"fendrel.log.2", "fendrel.log.1", "fendrel.log"}) {
    // A backup that was not needed is no fault; the check for .1 below makes sure that at least
    // one rotation took place.
    if (!fs::exists(dir / name)) continue;
    EXPECT_LT(fs::file_size(dir / name), log::ROTATE_BYTES);
    for (const auto& l : lines_of(dir / name)) {
      ASSERT_TRUE(std::regex_match(l, whole)) << l;
      ++seen;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "fendrel.log.1"));  // 2.3 MB of records did rotate
  EXPECT_GT(seen, 0);
}

// A program folder without write access must not stop the program: the file
// copy of the records is lost, nothing else.
TEST_F(LogTest, AnUnwritableFolderLosesOnlyTheFileCopy) {
  // A "folder" that is a plain file can't be written even by root.
  const fs::path locked = dir / "locked";
  write_all(locked, "not a folder");
  // setup reports the failure by its result and doesn't throw. The calls after it must do no harm
  // without a file, including error_with given a null exception pointer.
  EXPECT_FALSE(log::setup(locked / "fendrel.log", false));
  log::Logger{"t"}.info("goes nowhere");
  log::Logger{"t"}.error_with(nullptr, "still fine");
  log::flush();
  EXPECT_EQ(read_all(locked), "not a folder");
}

}  // namespace
}  // namespace fendrel
