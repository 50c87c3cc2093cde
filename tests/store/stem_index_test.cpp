// Who holds a stem: the files on disk, the records, and the sets being staged, as the naming of
// every part asks it.

#include "store/stem_index.hpp"

#include <gtest/gtest.h>

namespace fennimo::store {
namespace {

const FolderListing listing{
    {{"2024-07", "IMG_0001.JPG"}, {"2024-06", "IMG_0002.HEIC"}, {"2024-06", "img_0003.mov"}},
    {{"2024-07", "IMG_0001.jpg"}, {"2024-06", "IMG_0002.JPG"}}};
const std::vector<RecordNames> records{{"A", "IMG_0002.HEIC", std::nullopt, "IMG_0002.JPG"}};

TEST(StemIndex, TellsHowEachStemStandsTowardsASet) {
  const StemIndex index(listing, records);
  struct Case {
    std::string stem;
    std::string set;
    StemHolder holder;
  };
  for (const auto& c : std::vector<Case>{
           {"img_0001", "A", StemHolder::unknown},  // on disk in another month, no record
           {"img_0002", "A", StemHolder::same_set},
           {"img_0002", "B", StemHolder::other_set},
           {"img_0003", "B", StemHolder::unknown},  // letter case folded
           {"img_0004", "B", StemHolder::free},
       }) {
    SCOPED_TRACE(c.stem + " for " + c.set);
    EXPECT_EQ(index.holder(c.stem, c.set), c.holder);
  }
  ASSERT_NE(index.find("img_0001"), nullptr);
  EXPECT_EQ(index.find("img_0001")->files.size(), 2u);
}

TEST(StemIndex, AStagedStemIsTheSetsUntilItsCommitAndAReplacedPartGivesItsStemBack) {
  StemIndex index(listing, records);
  index.stage("C", {PartKind::img, "IMG_0009.HEIC", "IMG_0009.HEIC", 0});
  EXPECT_EQ(index.holder("img_0009", "C"), StemHolder::same_set);
  EXPECT_EQ(index.holder("img_0009", "D"), StemHolder::other_set);

  // The image sent again under another name: the first name's stem is nobody's again.
  index.stage("C", {PartKind::img, "IMG_0010.HEIC", "IMG_0010.HEIC", 0});
  EXPECT_EQ(index.holder("img_0009", "D"), StemHolder::free);
  EXPECT_EQ(index.holder("img_0010", "D"), StemHolder::other_set);

  index.commit("C", {"C", std::nullopt, std::nullopt, std::nullopt},
               {"C", "IMG_0010.HEIC", std::nullopt, std::nullopt},
               {{MonthTree::origin, "2024-05", "IMG_0010.HEIC"}});
  EXPECT_TRUE(index.staged_parts("C").empty());
  EXPECT_EQ(index.holder("img_0010", "C"), StemHolder::same_set);
  EXPECT_EQ(index.holder("img_0010", "D"), StemHolder::other_set);
  EXPECT_EQ(index.find("img_0010")->files.size(), 1u);
}

TEST(StemIndex, ARecordThatNamesOtherFilesNoLongerHoldsTheOldStem) {
  StemIndex index(listing, records);
  index.commit("A", records[0], {"A", "IMG_0005.HEIC", std::nullopt, "IMG_0005.JPG"},
               {{MonthTree::origin, "2024-06", "IMG_0005.HEIC"},
                {MonthTree::compressed, "2024-06", "IMG_0005.JPG"}});
  // Its old files are still on disk, and nobody known holds them now.
  EXPECT_EQ(index.holder("img_0002", "B"), StemHolder::unknown);
  EXPECT_EQ(index.holder("img_0005", "B"), StemHolder::other_set);
}

}  // namespace
}  // namespace fennimo::store
