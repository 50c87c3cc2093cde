/*
 * Tests how uploaded parts of a set wait in staging until the origin type's required kinds are all
 * there, and are then moved into month folders and recorded in one step. Each test drives the
 * CommitFixture upload helpers. It then compares the files and staging tables, the staged and
 * placed files, and the logged messages with what the last upload should leave. Failure tests
 * remove a staged file, block a folder, add a refusing trigger or break the database, and check
 * that moves and rows are undone so a resent part still completes the set. The byte comparison and
 * name helpers are tested on their own.
 */
#include "store/set_commit.hpp"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "commit_fixture.hpp"
#include "store/set_placement.hpp"
#include "store/upload_part.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

using namespace commit_testing;  // the fixture, the part kinds and the date the tests share
using testing::Row;

// One origin type with an upload order; completes says whether the last part must commit the set.
struct CompletenessCase {
  std::string origin_type;
  std::vector<PartKind> parts;
  bool completes;  // with the last part, never before
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const CompletenessCase& c, std::ostream* out) {
  *out << "type \"" << c.origin_type << "\", " << c.parts.size() << " parts";
}

class Completeness : public CommitFixture,
                     public ::testing::WithParamInterface<CompletenessCase> {};

TEST_P(Completeness, TheCompletingPartCommitsAndNoEarlierOne) {
  const auto& c = GetParam();
  fennimo::testing::LogCapture capture;
  // Every upload must succeed. Until the completing part, files stays empty and the newest server
  // debug message is the waiting message.
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    ASSERT_TRUE(upload("set", c.parts[i], c.origin_type, in_november));
    const bool last = i + 1 == c.parts.size();
    // Only the last part of a completing case skips these checks.
    if (!(last && c.completes)) {
      EXPECT_TRUE(files_rows().empty()) << "after part " << i;
      EXPECT_EQ(capture.messages(log::Level::debug, log::target::server).back(),
                "暂存未齐套，等待其余 part: id=set");
    }
  }
  // A set that never completes keeps one staging row and one staged file per uploaded part, and
  // the completion message is never logged.
  if (!c.completes) {
    EXPECT_EQ(staging_rows().size(), 1u);
    EXPECT_EQ(staging_files().size(), c.parts.size());
    EXPECT_EQ(capture.count("齐套落表完成: id=set, subdir=2023-11"), 0u);
    return;
  }
  const auto has = [&](PartKind k) { return std::ranges::find(c.parts, k) != c.parts.end(); };
  // Gives the stored name for an uploaded kind and null for one that was not sent, so the expected
  // row has null columns for the kinds left out.
  const auto name = [&](PartKind k) {
    return has(k) ? std::optional(commit_testing::stored_name("set", k)) : std::nullopt;
  };
  // The video time is "-1" because upload was given none. The file date in_november puts the set
  // in the november subdir.
  EXPECT_EQ(files_rows(), (std::vector<Row>{{"set", c.origin_type, name(img), name(vid), "-1",
                                             name(cmp), in_november, november}}));
  EXPECT_TRUE(staging_rows().empty());
  EXPECT_TRUE(staging_files().empty());
  // Each uploaded part lands in its month folder with exactly the bytes it was uploaded with.
  for (const auto k : c.parts)
    EXPECT_EQ(fennimo::testing::read_file(placed(k, "set", november)), content("set", k));
  EXPECT_EQ(capture.messages(log::Level::info, log::target::server).back(),
            "齐套落表完成: id=set, subdir=2023-11");
}

// Type "1" needs image and thumbnail, "2" video and thumbnail, and "3" all three, in any order.
// "-1", "4", "01", "1 " and "" never complete even with all three parts, so neither a leading zero
// nor a trailing space is accepted.
INSTANTIATE_TEST_SUITE_P(
    OriginTypes, Completeness,
    ::testing::Values(
        CompletenessCase{"1", {img, cmp}, true}, CompletenessCase{"1", {cmp, img}, true},
        CompletenessCase{"1", {img}, false}, CompletenessCase{"1", {vid, cmp}, false},
        CompletenessCase{"2", {vid, cmp}, true}, CompletenessCase{"2", {cmp, vid}, true},
        CompletenessCase{"2", {img, cmp}, false}, CompletenessCase{"3", {img, vid, cmp}, true},
        CompletenessCase{"3", {cmp, vid, img}, true}, CompletenessCase{"3", {vid, cmp, img}, true},
        CompletenessCase{"3", {img, cmp}, false}, CompletenessCase{"3", {vid, cmp}, false},
        CompletenessCase{"-1", {img, vid, cmp}, false},
        CompletenessCase{"4", {img, vid, cmp}, false},
        CompletenessCase{"01", {img, vid, cmp}, false},
        CompletenessCase{"1 ", {img, vid, cmp}, false},
        CompletenessCase{"", {img, vid, cmp}, false}));

using SetCommit = CommitFixture;

// Type 1 does not need the video, yet a video sent with the set is moved and recorded with its
// time 3.5. The set still waits for the thumbnail.
TEST_F(SetCommit, APartTheTypeDoesNotNeedIsPlacedAndRecordedAnyway) {
  ASSERT_TRUE(upload(part("s", vid, "1", in_november, "3.5")));
  ASSERT_TRUE(upload("s", img, "1"));
  EXPECT_TRUE(files_rows().empty()) << "the thumbnail is still missing";
  ASSERT_TRUE(upload("s", cmp, "1"));
  EXPECT_EQ(
      files_rows(),
      (std::vector<Row>{{"s", "1", "s.HEIC", "s.MOV", "3.5", "s.JPG", in_november, november}}));
  EXPECT_EQ(fennimo::testing::read_file(placed(vid, "s", november)), content("s", vid));
}

// Set a was staged as type 3 but completes as type 1 without a video. Set b, staged as 1, turns
// into 3 with its thumbnail, and staging column 1 shows it now waits for the video.
TEST_F(SetCommit, TheLastPartsOriginTypeDecides) {
  ASSERT_TRUE(upload("a", img, "3"));
  ASSERT_TRUE(upload("a", cmp, "1"));
  EXPECT_EQ(files_rows().size(), 1u);
  EXPECT_EQ(files_rows()[0][1], "1");

  ASSERT_TRUE(upload("b", img, "1"));
  ASSERT_TRUE(upload("b", cmp, "3"));
  EXPECT_EQ(files_rows().size(), 1u) << "set b waits for its video";
  EXPECT_EQ(staging_rows()[0][1], "3");
}

// A part sent without a date keeps the staged date (staging column 6). The last part's date
// replaces it, so the subdir becomes 2024-01 and the image is placed there.
TEST_F(SetCommit, AnEarlierFileDateStaysUntilALaterPartBringsAnother) {
  ASSERT_TRUE(upload("a", img, "3", in_november));
  ASSERT_TRUE(upload("a", vid, "3"));
  EXPECT_EQ(staging_rows()[0][6], in_november);
  ASSERT_TRUE(upload("a", cmp, "3", "1704067200"));  // 2024-01-01
  EXPECT_EQ(
      files_rows(),
      (std::vector<Row>{{"a", "3", "a.HEIC", "a.MOV", "-1", "a.JPG", "1704067200", "2024-01"}}));
  EXPECT_TRUE(std::filesystem::exists(placed(img, "a", "2024-01")));
}

// created_at is first set to a known value so the second commit can be shown to overwrite the row
// but keep it. The resent set has no video, so that column becomes null. The new month folder gets
// a copy while the November one remains.
TEST_F(SetCommit, ASetSentAgainIsPlacedAgainAndItsRecordOverwritten) {
  ASSERT_TRUE(upload("s", img, "1", in_november));
  ASSERT_TRUE(upload("s", cmp, "1"));
  fennimo::testing::execute(db(), "UPDATE files SET created_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(upload("s", cmp, "1", "1704067200"));
  ASSERT_TRUE(upload("s", img, "1"));
  EXPECT_EQ(files_rows(), (std::vector<Row>{{"s", "1", "s.HEIC", std::nullopt, "-1", "s.JPG",
                                             "1704067200", "2024-01"}}));
  EXPECT_EQ(fennimo::testing::query(db(), "SELECT created_at FROM files")[0][0],
            "2000-01-01 00:00:00");
  EXPECT_TRUE(std::filesystem::exists(placed(img, "s", "2024-01")));
  EXPECT_TRUE(std::filesystem::exists(placed(img, "s", november))) << "the first copy stays";
}

// Covers equal content, a difference in the final byte only, a length difference, a missing file
// and a directory compared with itself; only the first pair is reported equal.
TEST(SameBytes, ComparesEveryByteAndNeverAFileThatCannotBeRead) {
  fennimo::testing::TempDir dir;
  // 200 KiB plus 7 bytes, so the last byte lies past the first piece compared.
  const std::string bytes(200 * 1024 + 7, 'b');  // more than one piece of the comparison
  std::string last_differs = bytes;
  last_differs.back() = 'c';
  fennimo::testing::write_file(dir / "a", bytes);
  fennimo::testing::write_file(dir / "same", bytes);
  fennimo::testing::write_file(dir / "last", last_differs);
  fennimo::testing::write_file(dir / "shorter", bytes.substr(1));
  EXPECT_TRUE(same_bytes(dir / "a", dir / "same"));
  EXPECT_FALSE(same_bytes(dir / "a", dir / "last"));
  EXPECT_FALSE(same_bytes(dir / "a", dir / "shorter"));
  EXPECT_FALSE(same_bytes(dir / "a", dir / "missing"));
  EXPECT_FALSE(same_bytes(dir.path(), dir.path()));
}

// The suffix goes before the last dot only, or at the end without one. With 3 as the last argument
// the stem is cut to IMG, while the suffix and extension stay whole.
TEST(SuffixedName, GoesBeforeTheExtensionAndCutsOnlyTheStem) {
  EXPECT_EQ(suffixed_name("IMG_0001.JPG", 2, 100), "IMG_0001_2.JPG");
  EXPECT_EQ(suffixed_name("a.b.mp4", 13, 100), "a.b_13.mp4");
  EXPECT_EQ(suffixed_name("noext", 2, 100), "noext_2");
  EXPECT_EQ(suffixed_name("IMG_0001.JPG", 2, 3), "IMG_2.JPG");
}

// With the staged thumbnail deleted, the image that completes type 3 fails with the operating
// system's message, and one warning is logged. The staging row still names all three parts, while
// the image and video stay staged and nothing is placed. Resending the thumbnail then commits the
// whole set.
TEST_F(SetCommit, AMissingStagedFileRollsBackAndAReuploadCompletesTheSet) {
  fennimo::testing::LogCapture capture;
  ASSERT_TRUE(upload("s", cmp, "3", in_november));
  ASSERT_TRUE(upload("s", vid, "3"));
  std::filesystem::remove(staged(cmp, "s"));

  const auto rolled_back = upload("s", img, "3");
  ASSERT_FALSE(rolled_back) << "the phone must send the set's parts again";
  EXPECT_EQ(rolled_back.error().message, "No such file or directory");
  EXPECT_EQ(capture.messages(log::Level::warn, log::target::server),
            (std::vector<std::string>{"齐套移动文件失败，已回滚，等待重传: id=s"}));
  EXPECT_TRUE(files_rows().empty());
  EXPECT_EQ(
      staging_rows(),
      (std::vector<Row>{{"s", "3", "img_s.HEIC", "vid_s.MOV", "cmp_s.JPG", "-1", in_november}}));
  EXPECT_EQ(staging_files(), staged_files("s", {img, vid}));
  EXPECT_EQ(fennimo::testing::read_file(staged(img, "s")), content("s", img));
  EXPECT_FALSE(std::filesystem::exists(placed(img, "s", november)));
  EXPECT_FALSE(std::filesystem::exists(placed(vid, "s", november)));

  ASSERT_TRUE(upload("s", cmp, "3"));
  EXPECT_EQ(
      files_rows(),
      (std::vector<Row>{{"s", "3", "s.HEIC", "s.MOV", "-1", "s.JPG", in_november, november}}));
  EXPECT_TRUE(staging_files().empty());
  for (const auto k : {img, vid, cmp})
    EXPECT_EQ(fennimo::testing::read_file(placed(k, "s", november)), content("s", k));
}

// The first commit placed the image. The resent thumbnail is then deleted from staging, and the
// placed image is overwritten with known text. When the completing image fails, the file its move
// replaced is restored and the new image stays staged. A resent thumbnail completes the set
// without leaving the replaced file behind.
TEST_F(SetCommit, ARolledBackCommitRestoresTheFileItReplaced) {
  ASSERT_TRUE(upload("s", img, "1", in_november));
  ASSERT_TRUE(upload("s", cmp, "1"));
  // The set is sent again; its thumbnail is lost before the image completes it.
  ASSERT_TRUE(upload("s", cmp, "1", in_november));
  std::filesystem::remove(staged(cmp, "s"));
  fennimo::testing::write_file(placed(img, "s", november), "the recorded image");
  ASSERT_FALSE(upload("s", img, "1"));

  EXPECT_EQ(fennimo::testing::read_file(placed(img, "s", november)), "the recorded image");
  EXPECT_EQ(fennimo::testing::read_file(staged(img, "s")), content("s", img));
  EXPECT_EQ(staging_files(), staged_files("s", {img}));

  ASSERT_TRUE(upload("s", cmp, "1"));
  EXPECT_EQ(fennimo::testing::read_file(placed(img, "s", november)), content("s", img));
  EXPECT_TRUE(staging_files().empty()) << "nothing of the replaced file is left behind";
}

// A regular file where the compressed folder should be means its month folder cannot be made. Both
// parts go back to staging, and the origin month folder is left empty, so the image moved into it
// was moved back.
TEST_F(SetCommit, AMonthFolderThatCannotBeMadeRollsBackTheMovesIntoTheOther) {
  std::filesystem::remove(tree::compressed_path(folder()));
  fennimo::testing::write_file(tree::compressed_path(folder()), "not a folder");
  ASSERT_TRUE(upload("s", img, "1", in_november));
  ASSERT_FALSE(upload("s", cmp, "1"));
  EXPECT_TRUE(files_rows().empty());
  EXPECT_EQ(staging_files(), staged_files("s", {cmp, img}));
  EXPECT_TRUE(std::filesystem::is_empty(tree::origin_path(folder()) / november));
}

// A statement of the record that fails (disk full, a lock held too long) is played by a trigger.
struct FailedRecordCase {
  // SQL that creates a trigger named refuse, which later is dropped by that name.
  std::string trigger;
  // The message the trigger raises, which the failed upload must report.
  std::string error;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const FailedRecordCase& c, std::ostream* out) {
  *out << c.error;
}

class FailedRecord : public CommitFixture,
                     public ::testing::WithParamInterface<FailedRecordCase> {};

// An earlier files row and placed image exist before the set is staged again as type 3. The
// trigger makes the completing thumbnail fail. Afterwards the earlier row and image are intact,
// the video is not placed, and all three parts remain staged. Once the trigger is dropped, a
// resent thumbnail completes the set.
TEST_P(FailedRecord, PutsTheFilesBackSoThatAResentPartCompletesTheSet) {
  // The set was sent before; its file lies in the month folder and must survive the failure.
  fennimo::testing::write_file(placed(img, "s", november), "the earlier image");
  fennimo::testing::execute(db(),
                            "INSERT INTO files (id, origin_type, image_path, video_time, subdir) "
                            "VALUES ('s', '1', 's.HEIC', '-1', '2023-11')");
  const auto earlier = files_rows();
  ASSERT_TRUE(upload("s", img, "3", in_november));
  ASSERT_TRUE(upload("s", vid, "3"));
  fennimo::testing::execute(db(), GetParam().trigger);

  const auto failed = upload("s", cmp, "3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, GetParam().error);
  EXPECT_EQ(files_rows(), earlier);
  EXPECT_EQ(staging_rows().size(), 1u);
  EXPECT_EQ(staging_files(), staged_files("s", {cmp, img, vid}));
  EXPECT_EQ(fennimo::testing::read_file(placed(img, "s", november)), "the earlier image");
  EXPECT_FALSE(std::filesystem::exists(placed(vid, "s", november)));

  fennimo::testing::execute(db(), "DROP TRIGGER refuse");
  ASSERT_TRUE(upload("s", cmp, "3"));
  EXPECT_EQ(
      files_rows(),
      (std::vector<Row>{{"s", "3", "s.HEIC", "s.MOV", "-1", "s.JPG", in_november, november}}));
  EXPECT_TRUE(staging_rows().empty());
  EXPECT_TRUE(staging_files().empty());
  for (const auto k : {img, vid, cmp})
    EXPECT_EQ(fennimo::testing::read_file(placed(k, "s", november)), content("s", k));
}

// One trigger aborts the insert into files and the other the delete from staging, so a failure in
// either statement of the record is covered.
INSTANTIATE_TEST_SUITE_P(
    Statements, FailedRecord,
    ::testing::Values(FailedRecordCase{"CREATE TRIGGER refuse BEFORE INSERT ON files "
                                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                       "database or disk is full"},
                      FailedRecordCase{"CREATE TRIGGER refuse BEFORE DELETE ON staging "
                                       "BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
                                       "database is locked"}));

// After the database file is removed, the upload fails with the missing staging table message, and
// its file stays in staging.
TEST_F(SetCommit, ADatabaseWithoutTablesFailsAndLeavesTheStagedFile) {
  std::filesystem::remove(db());
  const auto result = upload("s", img, "1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such table: staging");
  EXPECT_EQ(staging_files(), staged_files("s", {img}));
}

// A blob stored as the file date makes reading the staged row fail with a column type error, and
// nothing is recorded.
TEST_F(SetCommit, ARowHoldingABlobIsADatabaseError) {
  ASSERT_TRUE(upload("s", img, "1"));
  fennimo::testing::execute(db(), "UPDATE staging SET file_date = x'31'");
  const auto result = upload("s", cmp, "1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Invalid column type at index: 5, expected text");
  EXPECT_TRUE(files_rows().empty());
}

struct PlacedNameCase {
  std::string staged;
  std::string placed;
};

// The first four bytes are dropped, so "img_" alone becomes empty. Names shorter than four bytes,
// and names whose fifth byte continues a UTF-8 character, stay whole.
TEST(PlacedName, DropsTheKindPrefixUnlessThatWouldSplitACharacter) {
  const PlacedNameCase cases[] = {
      {"img_IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"cmp_照片.jpg", "照片.jpg"},
      {"img_", ""},
      {"ab", "ab"},
      {"abc", "abc"},
      {"abcé.jpg", "abcé.jpg"},  // the fifth byte is the second of "é"
      {"中中", "中中"},
      {"ab中", "ab中"},  // exactly five bytes, the last inside "中"
  };
  for (const auto& c : cases) EXPECT_EQ(placed_name(c.staged), c.placed) << c.staged;
}

// The files of `folder` that wait under a second name, with their bytes: what a process killed
// in the middle of a commit would leave for the next start to put back.
std::map<std::string, std::string> second_names(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Only names beginning with the replaced-file prefix are read; the map orders them by name.
    if (name.starts_with(tree::replaced_file_prefix))
      found.emplace(name, fennimo::testing::read_file(entry.path()));
  }
  return found;
}

TEST_F(SetCommit, WhileACommitReplacesAFileTheOldOneWaitsUnderASecondName) {
  // Four p's fewer than the limit plus ".JPG" makes a name of exactly file_name_limit bytes,
  // leaving no room for the prefix.
  const std::string longest = std::string(file_name_limit - 4, 'p') + ".JPG";
  ASSERT_TRUE(upload_as("s", img, "1", "IMG_0001.HEIC", "first image", in_november));
  ASSERT_TRUE(upload_as("s", cmp, "1", longest, "first thumbnail"));

  // The set is sent again and replaces both; the folder syncs come after the moves.
  std::optional<std::map<std::string, std::string>> beside_image, in_staging;
  // Records the second names at the first sync of a folder other than staging, while the replaced
  // files still wait, then forwards to the real sync.
  calls_.sync.directory = [&](const std::filesystem::path& path) {
    if (!beside_image && path != tree::staging_path(folder())) {
      beside_image = second_names(tree::origin_path(folder()) / november);
      in_staging = second_names(tree::staging_path(folder()));
    }
    return platform::system_calls().sync.directory(path);
  };
  ASSERT_TRUE(upload_as("s", img, "1", "IMG_0001.HEIC", "second image", in_november));
  ASSERT_TRUE(upload_as("s", cmp, "1", longest, "second thumbnail"));

  // Beside the replaced file, so a kill before the new file is in place leaves the old one in
  // its month folder.
  EXPECT_EQ(beside_image,
            (std::map<std::string, std::string>{{".replaced_IMG_0001.HEIC", "first image"}}));
  // A name with no room for the prefix keeps its second name in staging, cut to the limit.
  ASSERT_TRUE(in_staging);
  ASSERT_EQ(in_staging->size(), 1u);
  // The staged second name is cut to exactly the limit.
  EXPECT_EQ(in_staging->begin()->first.size(), file_name_limit);
  EXPECT_EQ(in_staging->begin()->second, "first thumbnail");

  // After the commit no second name is left in either folder, and the month folder holds the
  // second upload's bytes.
  EXPECT_TRUE(second_names(tree::origin_path(folder()) / november).empty());
  EXPECT_TRUE(staging_files().empty());
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_0001.HEIC")),
            "second image");
  EXPECT_EQ(fennimo::testing::read_file(month_file(cmp, november, longest)), "second thumbnail");
}

// Names are stable for one set and kind, differ between sets and between kinds, and end with the
// stored name. At the longest stored name the result is cut to file_name_limit yet still tells the
// sets apart.
TEST(StagedFileName, TellsSetsApartAndFitsTheLongestStoredName) {
  const std::string a = staged_file_name("set-a", "img_IMG_0001.JPG");
  EXPECT_NE(a, staged_file_name("set-b", "img_IMG_0001.JPG"));
  EXPECT_NE(a, staged_file_name("set-a", "cmp_IMG_0001.JPG"));
  EXPECT_EQ(a, staged_file_name("set-a", "img_IMG_0001.JPG"));
  EXPECT_TRUE(a.ends_with("_img_IMG_0001.JPG")) << a;

  const std::string longest = "img_" + std::string(file_name_limit - 4, 'x') + ".JPG";
  EXPECT_EQ(staged_file_name("set-a", longest).size(), file_name_limit);
  EXPECT_NE(staged_file_name("set-a", longest), staged_file_name("set-b", longest));
  // A cut never splits a character.
  EXPECT_EQ(fit_file_name(std::string(254, 'x') + "é"), std::string(254, 'x'));
}

}  // namespace
}  // namespace fennimo::store
