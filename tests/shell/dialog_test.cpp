/*
 * Tests PickedPaths, which gives the page valid UTF-8 text for each picked path, with bad bytes
 * replaced by U+FFFD, and maps that text back to the raw path.
 */
#include "shell/dialog.hpp"

#include <gtest/gtest.h>

namespace fennimo::shell {
namespace {

TEST(PickedPaths, GivesThePageTextAndFindsTheRealPathAgain) {
  PickedPaths picked;
  EXPECT_FALSE(picked.last());
  EXPECT_EQ(picked.remember("/home/u/caf\xE9"), "/home/u/caf\xEF\xBF\xBD");
  EXPECT_EQ(picked.remember("/home/u/照片"), "/home/u/照片");
  EXPECT_EQ(picked.raw_path("/home/u/caf\xEF\xBF\xBD"), "/home/u/caf\xE9");
  EXPECT_EQ(picked.raw_path("/home/u/照片"), "/home/u/照片");
  EXPECT_EQ(picked.raw_path("/home/u/other"), std::nullopt);
  EXPECT_EQ(picked.last(), "/home/u/照片");
}

TEST(PickedPaths, OfTwoPathsWithTheSameTextTheLaterWins) {
  PickedPaths picked;
  picked.remember("/srv/caf\xE9");
  picked.remember("/srv/caf\xE8");
  // Two raw paths with the same text share one entry, and the latest remember wins, even when it
  // repeats an earlier path.
  EXPECT_EQ(picked.raw_path("/srv/caf\xEF\xBF\xBD"), "/srv/caf\xE8");
  picked.remember("/srv/caf\xE9");
  EXPECT_EQ(picked.raw_path("/srv/caf\xEF\xBF\xBD"), "/srv/caf\xE9");
}

}  // namespace
}  // namespace fennimo::shell
