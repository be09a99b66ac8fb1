#include "app/single_instance.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fendrel {
namespace {
namespace fs = std::filesystem;

// Sets an environment variable for the scope of a test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstance, CacheFolderRule) {
  testing::TempDir home;
  EnvVar h("HOME", home.path().c_str());
  {
    EnvVar x("XDG_CACHE_HOME", "");
    EXPECT_EQ(single_instance::cache_dir(), home.path() / ".cache");
  }
  EnvVar x("XDG_CACHE_HOME", "/somewhere/cache");
  EXPECT_EQ(single_instance::cache_dir(), fs::path("/somewhere/cache"));
}

// Both the lock held by this process and an unusable cache folder are covered
// here; a second real process is covered by the start-up tests.
TEST(SingleInstance, SecondAcquireIsRefusedAndBrokenFoldersLetUsRun) {
  testing::TempDir home;
  EnvVar h("HOME", home.path().c_str());
  {
    // A cache "folder" that is a file: no lock can be had, the program runs unguarded.
    testing::write_all(home / "file", "x");
    EnvVar x("XDG_CACHE_HOME", (home / "file" / "sub").c_str());
    EXPECT_TRUE(single_instance::acquire());
  }
  EnvVar x("XDG_CACHE_HOME", "");
  EXPECT_TRUE(single_instance::acquire());
  EXPECT_TRUE(fs::exists(home / ".cache" / "KorvantFendrel.lock"));
  EXPECT_FALSE(single_instance::acquire());  // a new open file description is refused
}

}  // namespace
}  // namespace fendrel
