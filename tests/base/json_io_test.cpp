#include "base/json_io.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fendrel {
namespace {
namespace fs = std::filesystem;
using json_io::Json;

TEST(JsonIo, LayoutKeepsOrderAndNonAsciiAndWritesEmptyArrays) {
  Json j = Json::object();
  j["z"] = "Caf\xC3\xA9 \"q\" \\";
  j["a"] = Json::array();
  j["items"] = Json::array({Json{{"b", 1}, {"a", true}}});
  EXPECT_EQ(json_io::to_text(j, 2),
            "{\n"
            "  \"z\": \"Caf\xC3\xA9 \\\"q\\\" \\\\\",\n"
            "  \"a\": [],\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"b\": 1,\n"
            "      \"a\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(JsonIo, ByteOrderMarkIsDropped) {
  EXPECT_EQ(json_io::strip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(json_io::strip_bom("{}"), "{}");
}

TEST(JsonIo, ReplaceFileIsWholeAndOwnerOnly) {
  testing::TempDir dir;
  const fs::path target = dir / "config.json";
  testing::write_all(target, "old");
  testing::write_all(dir / "config.json.tmp", "stale leftover");
  ::chmod((dir / "config.json.tmp").c_str(), 0666);
  json_io::replace_file(target, "new", json_io::Access::OwnerOnly);
  EXPECT_EQ(testing::read_all(target), "new");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JsonIo, AFailedReplaceLeavesTheTargetUntouched) {
  testing::TempDir dir;
  const fs::path target = dir / "config.json";
  testing::write_all(target, "old");
  fs::create_directory(dir / "config.json.tmp");  // the temporary file can't be created
  EXPECT_THROW(json_io::replace_file(target, "new"), std::system_error);
  EXPECT_EQ(testing::read_all(target), "old");
}

}  // namespace
}  // namespace fendrel
