// Where a complete set's files go when its names are already taken: by files on the disk that no
// record names (a lost or rebuilt database), by records of other sets in other months, by names
// that differ only in letter case, and on a FAT volume that folds case and has no hard links.

#include "store/set_placement.hpp"

#include <gtest/gtest.h>

#include "commit_fixture.hpp"
#include "fat_volume.hpp"
#include "store/integrity.hpp"
#include "store/upload_part.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

using namespace commit_testing;  // the fixture, the part kinds and the date the tests share
using testing::Row;
const std::string in_january = "1704067200";  // 2024-01-01 UTC

// What lies in the backup folder before set "s" (image "s.HEIC" with bytes "s image", thumbnail
// "s.JPG" with bytes "s thumb", November) is sent.
struct LaidFile {
  PartKind kind;  // which of the month's two folders
  std::string subdir;
  std::string name;
  std::string bytes;
};
struct PlacementCase {
  std::string what;
  std::vector<LaidFile> files;
  std::vector<std::string> records;  // inserted into `files` as they are
  std::string image;                 // the names set "s" records
  std::string thumbnail;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const PlacementCase& c, std::ostream* out) {
  *out << c.what;
}

std::string record_of(const std::string& id, const std::string& image, const std::string& video,
                      const std::string& thumbnail, const std::string& subdir) {
  const auto text = [](const std::string& value) {
    return value.empty() ? std::string("NULL") : "'" + value + "'";
  };
  return "INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, "
         "subdir) VALUES ('" +
         id + "', '3', " + text(image) + ", " + text(video) + ", '-1', " + text(thumbnail) + ", '" +
         subdir + "')";
}

using SetPlacement = CommitFixture;

class Placements : public CommitFixture, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placements, NoFileOfAnotherSetIsReplacedAndTheSetKeepsOneStem) {
  const auto& c = GetParam();
  for (const auto& file : c.files)
    fennimo::testing::write_file(month_file(file.kind, file.subdir, file.name), file.bytes);
  for (const auto& record : c.records) fennimo::testing::execute(db(), record);

  ASSERT_TRUE(upload_as("s", img, "1", "s.HEIC", "s image", in_november));
  ASSERT_TRUE(upload_as("s", cmp, "1", "s.JPG", "s thumb"));

  EXPECT_EQ(fennimo::testing::query(db(),
                                    "SELECT image_path, compressed, subdir FROM files "
                                    "WHERE id = 's'"),
            (std::vector<Row>{{c.image, c.thumbnail, november}}));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, c.image)), "s image");
  EXPECT_EQ(fennimo::testing::read_file(month_file(cmp, november, c.thumbnail)), "s thumb");
  for (const auto& file : c.files)
    EXPECT_EQ(fennimo::testing::read_file(month_file(file.kind, file.subdir, file.name)),
              file.bytes)
        << file.name << " keeps its bytes";
  EXPECT_TRUE(staging_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placements,
    ::testing::Values(
        PlacementCase{"nothing in the way", {}, {}, "s.HEIC", "s.JPG"},
        // The database was lost: the files are the truth.
        PlacementCase{"an unrecorded image with other bytes",
                      {{img, november, "s.HEIC", "another set's image"}},
                      {},
                      "s_2.HEIC",
                      "s_2.JPG"},
        PlacementCase{"an unrecorded video of the stem",
                      {{vid, november, "s.MOV", "another set's video"}},
                      {},
                      "s_2.HEIC",
                      "s_2.JPG"},
        // What a cut commit of this very set left behind: named, the rest placed beside it.
        PlacementCase{"an unrecorded image with the same bytes",
                      {{img, november, "s.HEIC", "s image"}},
                      {},
                      "s.HEIC",
                      "s.JPG"},
        // Sharing the thumbnail would put the other set's video under this set's stem.
        PlacementCase{"the same thumbnail beside another set's video",
                      {{cmp, november, "s.JPG", "s thumb"}, {vid, november, "s.MOV", "video"}},
                      {},
                      "s_2.HEIC",
                      "s_2.JPG"},
        PlacementCase{"a thumbnail that differs only in letter case",
                      {{cmp, november, "S.jpg", "another set's thumbnail"}},
                      {},
                      "s_2.HEIC",
                      "s_2.JPG"},
        PlacementCase{"suffixed files in the way too",
                      {{img, november, "s.HEIC", "a"}, {cmp, november, "s_2.jpg", "b"}},
                      {},
                      "s_3.HEIC",
                      "s_3.JPG"},
        // A stem points at one set in every month, also where that set's file is gone.
        PlacementCase{"a record of another month",
                      {},
                      {record_of("other", "", "S.mov", "", "2024-01")},
                      "s_2.HEIC",
                      "s_2.JPG"},
        PlacementCase{"a record of this month whose file is gone",
                      {},
                      {record_of("other", "", "", "s.jpeg", november)},
                      "s_2.HEIC",
                      "s_2.JPG"},
        PlacementCase{"a record of another stem that begins alike",
                      {{img, "2024-01", "s.x.HEIC", "x"}},
                      {record_of("other", "s.x.HEIC", "", "", "2024-01"),
                       record_of("third", "s_1.HEIC", "", "", november)},
                      "s.HEIC",
                      "s.JPG"},
        // A resend replaces what its own record names.
        PlacementCase{"the set's own earlier files",
                      {{img, november, "s.HEIC", "s image"}},
                      {record_of("s", "s.HEIC", "", "s.JPG", november)},
                      "s.HEIC",
                      "s.JPG"}));

TEST_F(SetPlacement, AResendReplacesItsOwnFilesAndAResendAfterALostDatabaseNamesItsOwnRemains) {
  ASSERT_TRUE(upload_as("a", img, "1", "IMG_1.HEIC", "a image", in_november));
  ASSERT_TRUE(upload_as("a", cmp, "1", "IMG_1.JPG", "a thumb"));
  ASSERT_TRUE(upload_as("b", img, "1", "IMG_1.HEIC", "b image", in_november));
  ASSERT_TRUE(upload_as("b", cmp, "1", "IMG_1.JPG", "b thumb"));
  ASSERT_TRUE(upload_as("b", img, "1", "IMG_1.HEIC", "b image, edited", in_november));
  ASSERT_TRUE(upload_as("b", cmp, "1", "IMG_1.JPG", "b thumb"));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_1_2.HEIC")),
            "b image, edited");

  // The database is lost; b is sent once more.
  fennimo::testing::execute(db(), "DELETE FROM files");
  ASSERT_TRUE(upload_as("b", img, "1", "IMG_1.HEIC", "b image, edited", in_november));
  ASSERT_TRUE(upload_as("b", cmp, "1", "IMG_1.JPG", "b thumb"));
  EXPECT_EQ(fennimo::testing::query(db(), "SELECT id, image_path, compressed FROM files"),
            (std::vector<Row>{{"b", "IMG_1_2.HEIC", "IMG_1_2.JPG"}}));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_1.HEIC")), "a image");
  EXPECT_EQ(fennimo::testing::read_file(month_file(cmp, november, "IMG_1.JPG")), "a thumb");
  EXPECT_FALSE(std::filesystem::exists(month_file(img, november, "IMG_1_3.HEIC")));
  EXPECT_TRUE(staging_files().empty());
}

TEST_F(SetPlacement, TwoPartsOfOneSetWithOneNameGetTwoNames) {
  ASSERT_TRUE(upload_as("s", img, "3", "IMG_0008.MOV", "image part", in_november));
  ASSERT_TRUE(upload_as("s", vid, "3", "IMG_0008.MOV", "video part"));
  ASSERT_TRUE(upload_as("s", cmp, "3", "IMG_0008.JPG", "thumb"));
  EXPECT_EQ(fennimo::testing::query(db(), "SELECT image_path, video_path, compressed FROM files"),
            (std::vector<Row>{{"IMG_0008.MOV", "IMG_0008_2.MOV", "IMG_0008.JPG"}}));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_0008.MOV")), "image part");
  EXPECT_EQ(fennimo::testing::read_file(month_file(vid, november, "IMG_0008_2.MOV")), "video part");

  // Sent again, the set finds both names its own.
  ASSERT_TRUE(upload_as("s", img, "3", "IMG_0008.MOV", "image part", in_november));
  ASSERT_TRUE(upload_as("s", vid, "3", "IMG_0008.MOV", "video part, again"));
  ASSERT_TRUE(upload_as("s", cmp, "3", "IMG_0008.JPG", "thumb"));
  EXPECT_EQ(fennimo::testing::query(db(), "SELECT image_path, video_path, compressed FROM files"),
            (std::vector<Row>{{"IMG_0008.MOV", "IMG_0008_2.MOV", "IMG_0008.JPG"}}));
  EXPECT_EQ(fennimo::testing::read_file(month_file(vid, november, "IMG_0008_2.MOV")),
            "video part, again");
}

// Sets that meet only in some of their files (an identical thumbnail, thumbnails that differ in
// letter case): after a rebuild from the month folders every record holds one set's files.
TEST_F(SetPlacement, SetsThatShareOnlyAThumbnailAreRebuiltEachWithItsOwnFiles) {
  ASSERT_TRUE(upload_as("a", img, "1", "IMG_0001.HEIC", "a image", in_november));
  ASSERT_TRUE(upload_as("a", cmp, "1", "IMG_0001.JPG", "one thumbnail"));
  ASSERT_TRUE(upload_as("b", vid, "2", "IMG_0001.MOV", "b video", in_november));
  ASSERT_TRUE(upload_as("b", cmp, "2", "IMG_0001.JPG", "one thumbnail"));
  ASSERT_TRUE(upload_as("c", img, "3", "IMG_0002.HEIC", "c image", in_november));
  ASSERT_TRUE(upload_as("c", vid, "3", "IMG_0002.MOV", "c video"));
  ASSERT_TRUE(upload_as("c", cmp, "3", "IMG_0002.JPG", "c thumb"));
  ASSERT_TRUE(upload_as("d", vid, "2", "IMG_0002.mov", "d video", in_november));
  ASSERT_TRUE(upload_as("d", cmp, "2", "IMG_0002.jpg", "d thumb"));

  ASSERT_TRUE(rebuild_database_from_files(db(), folder(), list_month_files(folder()), calls_));
  EXPECT_EQ(
      fennimo::testing::query(db(),
                              "SELECT id, origin_type, image_path, video_path, compressed, subdir "
                              "FROM files ORDER BY id"),
      (std::vector<Row>{
          {"IMG_0001", "1", "IMG_0001.HEIC", std::nullopt, "IMG_0001.JPG", november},
          {"IMG_0001_2", "2", std::nullopt, "IMG_0001_2.MOV", "IMG_0001_2.JPG", november},
          {"IMG_0002", "3", "IMG_0002.HEIC", "IMG_0002.MOV", "IMG_0002.JPG", november},
          {"IMG_0002_2", "2", std::nullopt, "IMG_0002_2.mov", "IMG_0002_2.jpg", november}}));
  EXPECT_EQ(fennimo::testing::read_file(month_file(vid, november, "IMG_0001_2.MOV")), "b video");
  EXPECT_EQ(fennimo::testing::read_file(month_file(cmp, november, "IMG_0002_2.jpg")), "d thumb");
}

TEST_F(SetPlacement, ASetOfAnotherMonthTakesASuffixSoThatEachNameFindsOneSet) {
  ASSERT_TRUE(upload_as("june", img, "1", "IMG_0300.HEIC", "june", in_november));
  ASSERT_TRUE(upload_as("june", cmp, "1", "IMG_0300.JPG", "june thumb"));
  ASSERT_TRUE(upload_as("july", img, "1", "IMG_0300.HEIC", "july", in_january));
  ASSERT_TRUE(upload_as("july", cmp, "1", "IMG_0300.JPG", "july thumb"));
  EXPECT_EQ(fennimo::testing::query(db(), "SELECT id, image_path, subdir FROM files ORDER BY id"),
            (std::vector<Row>{{"july", "IMG_0300_2.HEIC", "2024-01"},
                              {"june", "IMG_0300.HEIC", november}}));
  EXPECT_EQ(lookup_subdir(db(), "IMG_0300.HEIC"), november);
  EXPECT_EQ(lookup_subdir(db(), "IMG_0300_2.HEIC"), "2024-01");
}

// The month folders a commit syncs into their parents: each the first time this run places a
// file in it, also when an earlier commit (rolled back or killed) made it.
TEST_F(SetPlacement, AMonthFolderIsSyncedIntoItsParentTheFirstTimeThisRunPlacesAFileInIt) {
  std::filesystem::create_directories(tree::origin_path(folder()) / november);
  std::filesystem::create_directories(tree::compressed_path(folder()) / november);
  std::vector<std::string> synced;
  calls_.sync.directory = [&](const std::filesystem::path& path) {
    synced.push_back(std::filesystem::relative(path, folder()).string());
    return platform::system_calls().sync.directory(path);
  };
  ASSERT_TRUE(upload("a", img, "1", in_november));
  ASSERT_TRUE(upload("a", cmp, "1"));
  // Each part's move into staging, then the set's folders.
  EXPECT_EQ(synced, (std::vector<std::string>{"staging", "staging", "compressed",
                                              "compressed/2023-11", "origin", "origin/2023-11"}));
  synced.clear();
  ASSERT_TRUE(upload("b", img, "1", in_november));
  ASSERT_TRUE(upload("b", cmp, "1"));
  EXPECT_EQ(synced, (std::vector<std::string>{"staging", "staging", "compressed/2023-11",
                                              "origin/2023-11"}));
}

TEST(StoredFileName, ALongNameIsCutBeforeItsExtension) {
  EXPECT_EQ(stored_file_name("IMG_0001.JPG"), "IMG_0001.JPG");
  const std::string longest = std::string(250, 'a') + ".HEIC";
  EXPECT_EQ(stored_file_name(longest), longest);
  EXPECT_EQ(stored_file_name(std::string(400, 'a') + ".HEIC"), std::string(250, 'a') + ".HEIC");
  EXPECT_EQ(stored_file_name(std::string(300, 'a')), std::string(255, 'a'));
}

// The stem is cut for the longest extension whatever the part's own, so that the image, the video
// and the thumbnail of a set with a long name keep one stem and a rebuild pairs them again.
TEST(StoredFileName, PartsOfOneLongNameKeepOneStemWhateverTheirExtensions) {
  for (const std::size_t stem : {250u, 251u, 252u, 300u}) {
    SCOPED_TRACE(stem);
    const std::string sent(stem, 'a');
    const std::string kept(std::min<std::size_t>(stem, 250), 'a');
    EXPECT_EQ(stored_file_name(sent + ".HEIC"), kept + ".HEIC");
    EXPECT_EQ(stored_file_name(sent + ".MOV"), kept + ".MOV");
    EXPECT_EQ(stored_file_name(sent + ".JPG"), kept + ".JPG");
  }
}

TEST(FoldedStem, FoldsAsciiLettersAndCutsAtTheLastDot) {
  EXPECT_EQ(folded_stem("IMG_0001.JPG"), "img_0001");
  EXPECT_EQ(folded_stem("a.B.mov"), "a.b");
  EXPECT_EQ(folded_stem("NOEXT"), "noext");
}

// On a real FAT volume: names that differ only in letter case are one file, and a replaced file
// can only be renamed aside.
class FatVolumeCommit : public CommitFixture {
 protected:
  void SetUp() override {
    std::string why_not;
    volume_ = testing::FatVolume::mount(why_not);
    if (!volume_) GTEST_SKIP() << why_not;
    prepare(volume_->folder(), "vfat");
  }
  void TearDown() override {
    folder_.clear();
    volume_.reset();
  }
  std::unique_ptr<testing::FatVolume> volume_;
};

TEST_F(FatVolumeCommit, NamesThatDifferOnlyInCaseNeverReplaceEachOther) {
  ASSERT_TRUE(upload_as("a", img, "1", "IMG_0001.HEIC", "a image", in_november));
  ASSERT_TRUE(upload_as("a", cmp, "1", "IMG_0001.JPG", "a thumb"));
  ASSERT_TRUE(upload_as("b", vid, "2", "IMG_0001.MOV", "b video", in_november));
  ASSERT_TRUE(upload_as("b", cmp, "2", "IMG_0001.jpg", "b thumb"));
  ASSERT_TRUE(upload_as("c", img, "1", "IMG_0002.HEIC", "c image", in_november));
  ASSERT_TRUE(upload_as("c", cmp, "1", "IMG_0002.JPG", "c thumb"));
  ASSERT_TRUE(upload_as("d", img, "1", "IMG_0002.heic", "d image", in_november));
  ASSERT_TRUE(upload_as("d", cmp, "1", "IMG_0002.jpg", "d thumb"));

  EXPECT_EQ(fennimo::testing::query(
                db(), "SELECT id, image_path, video_path, compressed FROM files ORDER BY id"),
            (std::vector<Row>{{"a", "IMG_0001.HEIC", std::nullopt, "IMG_0001.JPG"},
                              {"b", std::nullopt, "IMG_0001_2.MOV", "IMG_0001_2.jpg"},
                              {"c", "IMG_0002.HEIC", std::nullopt, "IMG_0002.JPG"},
                              {"d", "IMG_0002_2.heic", std::nullopt, "IMG_0002_2.jpg"}}));
  const std::vector<std::pair<std::filesystem::path, std::string>> expected = {
      {month_file(img, november, "IMG_0001.HEIC"), "a image"},
      {month_file(cmp, november, "IMG_0001.JPG"), "a thumb"},
      {month_file(vid, november, "IMG_0001_2.MOV"), "b video"},
      {month_file(cmp, november, "IMG_0001_2.jpg"), "b thumb"},
      {month_file(img, november, "IMG_0002.HEIC"), "c image"},
      {month_file(cmp, november, "IMG_0002.JPG"), "c thumb"},
      {month_file(img, november, "IMG_0002_2.heic"), "d image"},
      {month_file(cmp, november, "IMG_0002_2.jpg"), "d thumb"}};
  for (const auto& [path, bytes] : expected)
    EXPECT_EQ(fennimo::testing::read_file(path), bytes) << path;
}

TEST_F(FatVolumeCommit, AResendWhoseRecordFailsPutsTheRecordedFilesBackWithoutHardLinks) {
  ASSERT_TRUE(upload_as("s", img, "3", "IMG_0001.HEIC", "image", in_november));
  ASSERT_TRUE(upload_as("s", vid, "3", "IMG_0001.MOV", "video"));
  ASSERT_TRUE(upload_as("s", cmp, "3", "IMG_0001.JPG", "thumb"));
  const auto recorded = files_rows();

  // The record write of the resend fails, as when another program holds the database.
  fennimo::testing::execute(db(),
                            "CREATE TRIGGER refuse BEFORE UPDATE ON files "
                            "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  ASSERT_TRUE(upload_as("s", img, "3", "IMG_0001.HEIC", "image, again", in_november));
  ASSERT_TRUE(upload_as("s", vid, "3", "IMG_0001.MOV", "video, again"));
  const auto failed = upload_as("s", cmp, "3", "IMG_0001.JPG", "thumb, again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "database is locked");

  EXPECT_EQ(files_rows(), recorded);
  for (const auto& [kind, name, bytes] :
       {std::tuple{img, "IMG_0001.HEIC", "image"}, std::tuple{vid, "IMG_0001.MOV", "video"},
        std::tuple{cmp, "IMG_0001.JPG", "thumb"}})
    EXPECT_EQ(fennimo::testing::read_file(month_file(kind, november, name)), bytes) << name;
  EXPECT_EQ(staging_files().size(), 3u) << "the resend's parts wait for the next attempt";

  fennimo::testing::execute(db(), "DROP TRIGGER refuse");
  ASSERT_TRUE(upload_as("s", cmp, "3", "IMG_0001.JPG", "thumb, again"));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_0001.HEIC")),
            "image, again");
  EXPECT_EQ(fennimo::testing::read_file(month_file(cmp, november, "IMG_0001.JPG")), "thumb, again");
  EXPECT_TRUE(staging_files().empty());
}

}  // namespace
}  // namespace fennimo::store
