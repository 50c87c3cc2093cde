#pragma once

// A prepared backup folder and the upload endpoint's side of a part: the received file is
// written, then handed to the folder's owner with the part.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/backup_folder.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "support/platform_calls.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::store::commit_testing {

inline constexpr auto img = PartKind::img;
inline constexpr auto vid = PartKind::vid;
inline constexpr auto cmp = PartKind::cmp;

// A set's file date and the month folder it files the set in.
inline const std::string november = "2023-11";
inline const std::string in_november = "1700000000";  // 2023-11-14 22:13:20 UTC

// The stored name every test uses for a kind within a set.
inline std::string stored_name(const std::string& set_id, PartKind kind) {
  switch (kind) {
    case PartKind::img:
      return set_id + ".HEIC";
    case PartKind::vid:
      return set_id + ".MOV";
    case PartKind::cmp:
      return set_id + ".JPG";
  }
  return set_id;
}

inline std::string current_utc_month() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{today};
  return fmt::format("{:04}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()));
}

inline std::int64_t mtime_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_mtim.tv_sec;
}

class CommitFixture : public ::testing::Test {
 protected:
  void SetUp() override { prepare(dir_.path(), "ext4"); }

  // Makes `backup_folder` the folder of every upload, prepared as on a volume of `fs_name`.
  void prepare(const std::filesystem::path& backup_folder, const std::string& fs_name) {
    folder_ = backup_folder;
    for (const auto& sub : {tree::origin_path(folder()), tree::compressed_path(folder()),
                            tree::staging_path(folder())})
      std::filesystem::create_directories(sub);
    ASSERT_TRUE(open_database(db(), testing::on_volume(fs_name)));
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path db() const { return tree::database_path(folder()); }
  std::filesystem::path staged(PartKind kind, const std::string& set_id) const {
    return tree::staging_path(folder()) /
           staged_file_name(set_id, staged_name(kind, stored_name(set_id, kind)));
  }
  // The names in the staging folder of the set's parts of these kinds, sorted.
  std::vector<std::string> staged_files(const std::string& set_id,
                                        const std::vector<PartKind>& kinds) const {
    std::vector<std::string> names;
    names.reserve(kinds.size());
    for (const auto kind : kinds) names.push_back(staged(kind, set_id).filename().string());
    std::ranges::sort(names);
    return names;
  }
  std::filesystem::path placed(PartKind kind, const std::string& set_id,
                               const std::string& subdir) const {
    return month_file(kind, subdir, stored_name(set_id, kind));
  }

  UploadPart part(const std::string& set_id, PartKind kind, const std::string& origin_type,
                  std::optional<std::string> file_date = std::nullopt,
                  std::string video_time = "-1") const {
    return UploadPart{set_id,
                      kind,
                      origin_type,
                      stored_name(set_id, kind),
                      std::move(video_time),
                      std::move(file_date)};
  }

  // What the upload endpoint does before it hands the part over: the received file, whose
  // content names the part.
  std::filesystem::path stage_file(const UploadPart& p) {
    return receive(p, content(p.set_id, p.kind));
  }
  std::filesystem::path receive(const UploadPart& p, const std::string& bytes) {
    auto path = folder() / fmt::format("{}test_{}", tree::temp_upload_prefix, received_.size());
    testing::write_file(path, bytes);
    received_.insert_or_assign({p.set_id, p.kind}, path);
    return path;
  }
  // The folder's owner, opened at the first hand-over, so that it indexes what a test laid out.
  BackupFolder& owner() {
    std::lock_guard guard(owner_lock_);
    if (!owner_) owner_ = BackupFolder::open(folder(), calls_);
    return *owner_;
  }
  // As after a restart: the next hand-over opens the folder again.
  void reopen() {
    std::lock_guard guard(owner_lock_);
    owner_.reset();
  }
  Status hand_over(const UploadPart& p) {
    auto& backup = owner();
    const auto found = received_.find({p.set_id, p.kind});
    const auto path = found == received_.end() ? folder() / "never received" : found->second;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    auto stored = backup.stage_part({path, std::move(fd)}, p);
    if (!stored) return std::unexpected(stored.error().error);
    std::lock_guard guard(stored_lock_);
    stored_names_[{p.set_id, p.kind}] = *stored;
    return {};
  }
  // The name the store gave the part at its last hand-over.
  std::string stored_as(const std::string& set_id, PartKind kind) {
    std::lock_guard guard(stored_lock_);
    return stored_names_[{set_id, kind}];
  }
  Status upload(const UploadPart& p) {
    stage_file(p);
    return hand_over(p);
  }
  Status upload(const std::string& set_id, PartKind kind, const std::string& origin_type,
                std::optional<std::string> file_date = std::nullopt) {
    return upload(part(set_id, kind, origin_type, std::move(file_date)));
  }
  // A part under a name and with bytes of its own.
  Status upload_as(const std::string& set_id, PartKind kind, const std::string& origin_type,
                   const std::string& name, const std::string& bytes,
                   std::optional<std::string> file_date = std::nullopt) {
    const UploadPart p{set_id, kind, origin_type, name, "-1", std::move(file_date)};
    receive(p, bytes);
    return hand_over(p);
  }
  std::filesystem::path month_file(PartKind kind, const std::string& subdir,
                                   const std::string& name) const {
    return (kind == PartKind::cmp ? tree::compressed_path(folder()) : tree::origin_path(folder())) /
           subdir / name;
  }

  static std::string content(const std::string& set_id, PartKind kind) {
    return fmt::format("{} of {}", part_kind_name(kind), set_id);
  }

  std::vector<testing::Row> files_rows() const {
    return testing::query(db(),
                          "SELECT id, origin_type, image_path, video_path, video_time, "
                          "compressed, file_date, subdir FROM files ORDER BY id");
  }
  std::vector<testing::Row> staging_rows() const {
    return testing::query(db(),
                          "SELECT id, origin_type, image_name, video_name, compressed_name, "
                          "video_time, file_date FROM staging ORDER BY id");
  }
  std::vector<std::string> staging_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tree::staging_path(folder())))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  testing::TempDir dir_;
  std::filesystem::path folder_;
  std::map<std::pair<std::string, PartKind>, std::filesystem::path> received_;
  std::mutex owner_lock_;
  std::shared_ptr<BackupFolder> owner_;
  std::mutex stored_lock_;
  std::map<std::pair<std::string, PartKind>, std::string> stored_names_;
  // What the commits run on; a test replaces any call before it uploads.
  platform::Calls calls_ = platform::system_calls();
};

}  // namespace fennimo::store::commit_testing
