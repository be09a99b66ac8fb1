#include "app/single_instance.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fendrel {
namespace {
namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(SingleInstance, CacheFolderRule) {
  testing::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    ScopedEnv x("XDG_CACHE_HOME", "");
    EXPECT_EQ(single_instance::cache_dir(), home.path() / ".cache");
  }
  ScopedEnv x("XDG_CACHE_HOME", "/somewhere/cache");
  EXPECT_EQ(single_instance::cache_dir(), fs::path("/somewhere/cache"));
}

// Both the lock held by this process and an unusable cache folder are covered
// here; a second real process is covered by the start-up tests.
TEST(SingleInstance, SecondAcquireIsRefusedAndBrokenFoldersLetUsRun) {
  testing::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    // A cache "folder" that is a file: no lock can be had, the program runs unguarded.
    testing::write_all(home / "file", "x");
    ScopedEnv x("XDG_CACHE_HOME", (home / "file" / "sub").string());
    EXPECT_TRUE(single_instance::acquire());
  }
  ScopedEnv x("XDG_CACHE_HOME", "");
  EXPECT_TRUE(single_instance::acquire());
  EXPECT_TRUE(fs::exists(home / ".cache" / "KorvantFendrel.lock"));
  EXPECT_FALSE(single_instance::acquire());  // a new open file description is refused
}

}  // namespace
}  // namespace fendrel
