// FENDREL_SERVER is read when the program starts; CTest sets it for this test.
#include "shopmusic/pcserver.h"

#include <gtest/gtest.h>

namespace fendrel {
namespace {

TEST(PcServerEnvironment, BaseComesFromFendrelServerWithoutTrailingSlashes) {
  EXPECT_EQ(pcserver::_BASE, "http://127.0.0.1:9/fendrel");
  EXPECT_EQ(pcserver::PRESETS_URL, "http://127.0.0.1:9/fendrel/media_presets.php");
  EXPECT_EQ(pcserver::ASSETS_URL, "http://127.0.0.1:9/fendrel/media_assets.php");
  // Nothing listens on port 9: the default address is the one that fails.
  EXPECT_TRUE(pcserver::fetch_presets().offline);
}

}  // namespace
}  // namespace fendrel
