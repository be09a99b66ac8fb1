// Files held under a lock: a file nobody holds is taken over and emptied, one
// that is held never is, in one process or across two, and a holder's rename
// or removal never lets anybody else in.
#include "base/locked_file.h"

#include "base/text.h"
#include "tests/support/held_by_child.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using Claim = LockedFile::Claim;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

class LockedFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // A name outside every code page, as a track's title can give.
  fs::path file_ = dir_.path() / text::utf8_path("Caf\xC3\xA9 \xE2\x99\xAB.mp3.part");
};

TEST_F(LockedFileTest, AFileNobodyHoldsIsTakenAndEmptied) {
  LockedFile a;
  ASSERT_EQ(a.claim(file_), Claim::Taken) << a.reason();
  EXPECT_EQ(a.path(), file_);
  EXPECT_FALSE(a.write("first holder's bytes, never finished"));
  EXPECT_FALSE(a.close());  // as a crash would leave it, bytes and all
  EXPECT_EQ(read_all(file_), "first holder's bytes, never finished");

  LockedFile b;
  ASSERT_EQ(b.claim(file_), Claim::Taken) << b.reason();
  EXPECT_FALSE(b.write("new"));
  EXPECT_FALSE(b.close());
  EXPECT_EQ(read_all(file_), "new");  // nothing of the leftover survives
}

TEST_F(LockedFileTest, TwoHoldersInOneProcessNeverShare) {
  LockedFile a;
  LockedFile b;
  ASSERT_EQ(a.claim(file_), Claim::Taken);
  EXPECT_FALSE(a.write("a's"));
  EXPECT_EQ(b.claim(file_), Claim::InUse);
  EXPECT_EQ(b.claim(file_, LockedFile::Create::Never), Claim::InUse);
  EXPECT_FALSE(b.held());
  a.close();
  EXPECT_EQ(read_all(file_), "a's");  // not emptied by the refused claims
  EXPECT_EQ(b.claim(file_), Claim::Taken);
}

TEST_F(LockedFileTest, RenameAndRemoveHappenWhileHeld) {
  const fs::path done = dir_.path() / "done.mp3";
  write_all(done, "an older, smaller file");
  LockedFile a;
  ASSERT_EQ(a.claim(file_), Claim::Taken);
  EXPECT_FALSE(a.write("whole track"));
  EXPECT_FALSE(a.rename_to(done));
  EXPECT_EQ(a.path(), done);
  EXPECT_FALSE(fs::exists(file_));
  // Still held under its new name; the old name is free for a new file.
  LockedFile b;
  EXPECT_EQ(b.claim(done, LockedFile::Create::Never), Claim::InUse);
  EXPECT_EQ(b.claim(file_), Claim::Taken);
  EXPECT_FALSE(a.close());
  EXPECT_EQ(read_all(done), "whole track");

  EXPECT_FALSE(b.remove());
  EXPECT_FALSE(b.held());
  EXPECT_FALSE(fs::exists(file_));
  // Without leave to make it, a missing file stays missing.
  EXPECT_EQ(b.claim(file_, LockedFile::Create::Never), Claim::Missing);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(LockedFileTest, TheSystemsRefusalIsAReason) {
  LockedFile a;
  EXPECT_EQ(a.claim(dir_.path() / "no such folder" / "x.part"), Claim::Failed);
  EXPECT_EQ(a.reason(), "No such file or directory");
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(a.write("x").has_value());
}

// Holders that take the name, rename the file away or remove it, and start
// again, as fast as they can: between one's opening of the name and its lock,
// another may have moved the file it opened away and a third made a new one.
// Never may two believe they hold the name at once.
TEST_F(LockedFileTest, HoldersRacingForOneNameNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> taken{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const fs::path moved = dir_.path() / ("moved" + std::to_string(t));
      for (int i = 0; i < 1500; ++i) {
        LockedFile f;
        if (f.claim(file_) != Claim::Taken) continue;
        ++taken;
        if (++inside != 1) ++overlaps;
        std::this_thread::yield();
        --inside;
        // A holder that had locked a file no longer under the name would
        // move or remove the file of the one that holds it now.
        if (i % 2 ? f.rename_to(moved) : f.remove()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(taken.load(), 0);
}

#ifndef _WIN32
TEST_F(LockedFileTest, AnotherProcessHoldsItUntilItIsKilled) {
  testing::HeldByChild child(file_, "the other copy's bytes");
  ASSERT_TRUE(child.holding());
  LockedFile mine;
  EXPECT_EQ(mine.claim(file_), Claim::InUse);
  EXPECT_EQ(read_all(file_), "the other copy's bytes");

  child.kill();  // a crash: the file stays, the lock goes with the process
  EXPECT_EQ(read_all(file_), "the other copy's bytes");
  ASSERT_EQ(mine.claim(file_), Claim::Taken);
  mine.close();
  EXPECT_EQ(read_all(file_), "");
}
#endif

}  // namespace
}  // namespace fendrel
