// A set sent again with other bytes replaces its stored files. Whatever moment the process dies
// at, or the disk stops taking writes, the next start finds the set whole: every file of the old
// version or every file of the new one under its record, never a mix, and no second name left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commit_fixture.hpp"
#include "fat_volume.hpp"
#include "store/preparation.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

using namespace commit_testing;  // the fixture, the part kinds and the date the tests share
using testing::Row;

const std::string image_name = "IMG_0001.HEIC", thumbnail_name = "IMG_0001.JPG";

struct Version {
  std::string image;
  std::string thumbnail;
  bool operator==(const Version&) const = default;
};
const Version first{"first image", "first thumbnail"};
const Version second{"second image, longer", "second thumbnail, longer"};

class ResendKilled : public CommitFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "vfat") {
      std::string why_not;
      volume_ = testing::FatVolume::mount(why_not);
      if (!volume_) GTEST_SKIP() << why_not;
      prepare(volume_->folder(), "vfat");
    } else {
      CommitFixture::SetUp();
    }
  }
  void TearDown() override {
    if (!volume_) return;
    folder_.clear();
    volume_.reset();
  }

  Status send(const Version& version) {
    if (auto ok = upload_as("s", img, "1", image_name, version.image, in_november); !ok) return ok;
    return upload_as("s", cmp, "1", thumbnail_name, version.thumbnail);
  }

  // What the set's record reaches on disk now.
  Version stored() const {
    return {fennimo::testing::read_file(month_file(img, november, image_name)),
            fennimo::testing::read_file(month_file(cmp, november, thumbnail_name))};
  }

  // Everything in the month folders and staging that is a second name or a journal.
  std::vector<std::string> left_over() const {
    std::vector<std::string> found;
    for (const auto& dir :
         {month_file(img, november, "").parent_path(), month_file(cmp, november, "").parent_path(),
          tree::staging_path(folder())})
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (const auto name = entry.path().filename().string();
            name.starts_with(tree::replaced_file_prefix) || name.starts_with(".commit_journal"))
          found.push_back(name);
    return found;
  }

  // The step calls of the file system a commit makes: each may be the last the process makes.
  void die_at_step(int step) {
    const auto count = [this, step] {
      if (++steps_ == step) ::raise(SIGKILL);
    };
    const platform::Calls real = calls_;
    calls_.files.rename = [=](const std::filesystem::path& from, const std::filesystem::path& to) {
      count();
      return real.files.rename(from, to);
    };
    calls_.files.link = [=](const std::filesystem::path& from, const std::filesystem::path& to) {
      count();
      return real.files.link(from, to);
    };
    calls_.sync.directory = [=](const std::filesystem::path& path) {
      count();
      return real.sync.directory(path);
    };
    calls_.sync.file = [=](int fd) {
      count();
      return real.sync.file(fd);
    };
  }

  void cut_resend_before_its_thumbnail();

  std::unique_ptr<testing::FatVolume> volume_;
  int steps_ = 0;
};

TEST_P(ResendKilled, EveryStepOfAResendLeavesOneWholeVersionForTheNextStart) {
  ASSERT_TRUE(send(first));
  ASSERT_EQ(stored(), first);
  const auto record = files_rows();

  bool finished = false;
  for (int step = 1; !finished && step < 60; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      die_at_step(step);
      ::_exit(send(second) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    ASSERT_TRUE(prepare_for_service(folder(), calls_));
    const Version now = stored();
    EXPECT_TRUE(now == first || now == second)
        << "image \"" << now.image << "\", thumbnail \"" << now.thumbnail << "\"";
    if (finished) EXPECT_EQ(now, second);
    EXPECT_EQ(files_rows().size(), 1u);
    EXPECT_EQ(files_rows()[0][2], image_name);
    EXPECT_EQ(files_rows()[0][5], thumbnail_name);
    EXPECT_TRUE(left_over().empty()) << left_over().front();
    EXPECT_TRUE(staging_files().empty());

    // The next resend of the earlier version starts from a whole set again.
    if (now == second) {
      ASSERT_TRUE(send(first));
      ASSERT_EQ(stored(), first);
    }
  }
  EXPECT_TRUE(finished) << "the resend never ran to its end";
  EXPECT_EQ(files_rows(), record);
}

// The disk stops taking writes once the files are moved: the resend fails, the set is the earlier
// version at once, and still after the next start.
TEST_P(ResendKilled, AResendWhoseFoldersCannotBeSyncedLeavesTheEarlierVersionWhole) {
  ASSERT_TRUE(send(first));
  const platform::Calls real = calls_;
  calls_.sync.directory = [&](const std::filesystem::path& path) -> Status {
    if (path.filename() == november) return fail(os_error(EIO));
    return real.sync.directory(path);
  };
  ASSERT_FALSE(send(second));
  EXPECT_EQ(stored(), first);
  calls_ = real;
  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder(), calls_));
  EXPECT_EQ(stored(), first);
  EXPECT_TRUE(left_over().empty());
  EXPECT_EQ(capture.count("已回滚中断的提交，恢复此前的版本: id=s, 文件=2"), 0u)
      << "the failed commit put everything back itself";
}

// A resend in a child process that dies as its thumbnail is about to take its place: the image
// of the new version is in place, the thumbnail of the old one.
void ResendKilled::cut_resend_before_its_thumbnail() {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const platform::Calls real = calls_;
    calls_.files.rename = [=](const std::filesystem::path& from, const std::filesystem::path& to) {
      if (to.filename() == thumbnail_name) ::raise(SIGKILL);
      return real.files.rename(from, to);
    };
    ::_exit(send(second) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, image_name)), second.image)
      << "the image was in place when the process died";
}

// A start that finds a journal of a commit whose record was never written puts the earlier
// version back and says so.
TEST_P(ResendKilled, AStartUndoingACutResendSaysSo) {
  ASSERT_TRUE(send(first));
  cut_resend_before_its_thumbnail();

  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder(), calls_));
  EXPECT_EQ(capture.count("已回滚中断的提交，恢复此前的版本: id=s, 文件=2"), 1u);
  EXPECT_EQ(stored(), first);
  EXPECT_TRUE(left_over().empty());
}

// The start that undoes a cut resend dies too, at each of its steps in turn: the start after it
// goes on undoing and ends with the earlier version whole.
TEST_P(ResendKilled, AStartKilledWhileUndoingACutResendIsFinishedByTheNext) {
  ASSERT_TRUE(send(first));
  bool finished = false;
  for (int step = 1; !finished && step < 40; ++step) {
    SCOPED_TRACE("the start killed at step " + std::to_string(step));
    cut_resend_before_its_thumbnail();
    steps_ = 0;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      die_at_step(step);
      ::_exit(prepare_for_service(folder(), calls_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status);

    ASSERT_TRUE(prepare_for_service(folder(), calls_));
    EXPECT_EQ(stored(), first);
    EXPECT_TRUE(left_over().empty());
    EXPECT_TRUE(staging_files().empty());
  }
  EXPECT_TRUE(finished);
}

// The record of a resend is written but its journal cannot be removed: the phone is told the part
// failed and sends it again. No start may take the set back to the earlier version then, whether
// the removal works again by the resend or not at all.
TEST_P(ResendKilled, AResendWhoseJournalStaysIsKeptByTheNextStart) {
  for (const bool removal_comes_back : {false, true}) {
    SCOPED_TRACE(removal_comes_back ? "the removal works again" : "the removal keeps failing");
    ASSERT_TRUE(send(first));
    const platform::Calls real = calls_;
    int refused = 0;
    calls_.files.remove = [&](const std::filesystem::path& path) -> Status {
      if (path.filename() == ".commit_journal" && (!removal_comes_back || refused == 0)) {
        ++refused;
        return fail(os_error(EIO));
      }
      return real.files.remove(path);
    };
    ASSERT_TRUE(upload_as("s", img, "1", image_name, second.image, in_november));
    EXPECT_FALSE(upload_as("s", cmp, "1", thumbnail_name, second.thumbnail));
    EXPECT_EQ(stored(), second) << "the record stands";
    EXPECT_EQ(upload_as("s", cmp, "1", thumbnail_name, second.thumbnail).has_value(),
              removal_comes_back);

    calls_ = real;
    ASSERT_TRUE(prepare_for_service(folder(), calls_));
    EXPECT_EQ(stored(), second);
    EXPECT_TRUE(left_over().empty());
    EXPECT_TRUE(staging_files().empty());
    reopen();
  }
}

// A journal that cannot be read keeps everything it may name: the next start neither finishes
// nor undoes it, and no second name is removed.
TEST_P(ResendKilled, AJournalThatCannotBeReadKeepsTheSecondNames) {
  ASSERT_TRUE(send(first));
  cut_resend_before_its_thumbnail();
  fennimo::testing::write_file(tree::staging_path(folder()) / ".commit_journal", "{not json");
  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder(), calls_));
  EXPECT_EQ(capture.count("无法读取提交日志，保留待下次启动: path=\"" +
                          (tree::staging_path(folder()) / ".commit_journal").string() + "\""),
            1u);
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, ".replaced_" + image_name)),
            first.image);
  // Without hard links the old thumbnail itself was renamed aside before the process died.
  const auto thumbnail_at = [&](const std::string& name) {
    return fennimo::testing::read_file(month_file(cmp, november, name));
  };
  EXPECT_TRUE(thumbnail_at(thumbnail_name) == first.thumbnail ||
              thumbnail_at(".replaced_" + thumbnail_name) == first.thumbnail);
}

// A start whose undoing of a cut resend fails leaves the journal for the next, which finishes it;
// a set stored meanwhile under the same names keeps its own files.
TEST_P(ResendKilled, AnUndoingThatFailedIsFinishedByTheNextStartBesideOtherSets) {
  ASSERT_TRUE(send(first));
  cut_resend_before_its_thumbnail();
  const platform::Calls real = calls_;
  calls_.files.rename = [&](const std::filesystem::path& from,
                            const std::filesystem::path& to) -> Status {
    if (to.filename() == image_name) return fail(os_error(EIO));
    return real.files.rename(from, to);
  };
  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder(), calls_));
  EXPECT_EQ(capture.count("回滚中断的提交未完成，保留日志待下次启动: id=s"), 1u);
  calls_ = real;

  reopen();
  ASSERT_TRUE(upload_as("t", img, "1", image_name, "t image", in_november));
  ASSERT_TRUE(upload_as("t", cmp, "1", thumbnail_name, "t thumb"));
  EXPECT_EQ(stored_as("t", img), "IMG_0001_2.HEIC");
  EXPECT_EQ(stored_as("t", cmp), "IMG_0001_2.JPG");

  ASSERT_TRUE(prepare_for_service(folder(), calls_));
  EXPECT_EQ(stored(), first);
  EXPECT_TRUE(left_over().empty());
  EXPECT_EQ(fennimo::testing::read_file(month_file(img, november, "IMG_0001_2.HEIC")), "t image");
}

INSTANTIATE_TEST_SUITE_P(Volumes, ResendKilled, ::testing::Values("ext4", "vfat"));

}  // namespace
}  // namespace fennimo::store
