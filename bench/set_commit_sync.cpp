// What syncing the month folders costs a set commit: whole commits of a type "1" set (image and
// thumbnail; the completing part's time includes its own sync and move into staging), and the
// same renames with and without the folder syncs alone.
//
//   bench/set_commit_sync.sh [FOLDER] [COMMITS]

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "platform/calls.hpp"
#include "store/backup_folder.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fs = std::filesystem;
using namespace fennimo;
using Clock = std::chrono::steady_clock;

namespace {

// Writes in blocks of at most 64 KiB; a 2 MiB file takes 32 writes, and a size of zero still
// creates an empty file.
void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(std::min<std::size_t>(bytes, 1 << 16), 'x');
  for (std::size_t left = bytes; left > 0;) {
    const auto n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double micros_per(Clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int commits = argc > 2 ? std::stoi(argv[2]) : 200;
  const fs::path folder = base / ("fennimo-bench-" + std::to_string(::getpid()));
  for (const auto& sub : {store::tree::origin_path(folder), store::tree::compressed_path(folder),
                          store::tree::staging_path(folder)})
    fs::create_directories(sub);
  const platform::Calls& calls = platform::system_calls();
  // The database is created before the backup folder is opened on it.
  if (!store::open_database(store::tree::database_path(folder), calls)) return 1;

  const auto backup = store::BackupFolder::open(folder, calls);
  const auto received = [&](const std::string& name, std::size_t bytes) {
    // Received files lie in the folder root under the upload prefix, as the server would leave
    // them, with a write-only descriptor handed over.
    const fs::path path = folder / (std::string(store::tree::temp_upload_prefix) + name);
    write_file(path, bytes);
    return store::ReceivedFile{path, platform::UniqueFd(::open(path.c_str(), O_WRONLY))};
  };
  Clock::duration commit_time{};
  for (int i = 0; i < commits; ++i) {
    const std::string id = "b" + std::to_string(i);
    const store::UploadPart image{id, store::PartKind::img, "1", id + ".HEIC", "-1", "1700000000"};
    const store::UploadPart thumbnail{id, store::PartKind::cmp, "1", id + ".JPG", "-1", {}};
    // The image is staged outside the timing; only the thumbnail, the part that completes the set,
    // is timed below.
    if (!backup->stage_part(received(id + "i", 2 << 20), image)) return 1;
    // The thumbnail (65,536 bytes) is written before the clock starts, so its write is not part of
    // commit_time.
    auto part = received(id + "t", 64 << 10);
    const auto start = Clock::now();
    if (!backup->stage_part(std::move(part), thumbnail)) return 1;
    commit_time += Clock::now() - start;
  }

  // The renames of a commit alone, then the two folder syncs the commit adds after them.
  const fs::path month_a = folder / "a", month_b = folder / "b";
  // These two folders play the origin and compressed month folders of a commit.
  fs::create_directories(month_a);
  fs::create_directories(month_b);
  Clock::duration rename_only{}, rename_and_sync{}, sync_only{};
  for (int i = 0; i < commits; ++i) {
    const auto staged_a = folder / ("sa" + std::to_string(i)),
               staged_b = folder / ("sb" + std::to_string(i));
    // Written without a sync, so each folder sync also has fresh data in the folder to deal with.
    write_file(staged_a, 2 << 20);  // unsynced data, as a freshly received part
    write_file(staged_b, 64 << 10);
    auto start = Clock::now();
    fs::rename(staged_a, month_a / staged_a.filename());
    fs::rename(staged_b, month_b / staged_b.filename());
    // Taken between the renames and the syncs so the one pass yields both split figures.
    const auto renamed = Clock::now();
    (void)calls.sync.directory(month_a);
    (void)calls.sync.directory(month_b);
    const auto synced = Clock::now();
    // The durations are integer ticks, so rename_and_sync is exactly rename_only plus sync_only.
    rename_only += renamed - start;
    sync_only += synced - renamed;
    rename_and_sync += synced - start;
  }

  std::printf("folder %s, %d commits\n", base.c_str(), commits);
  // An average over all commits, in microseconds per completing part.
  std::printf("completing part (2 files placed, times set, 2 folder syncs, record): %.0f us\n",
              micros_per(commit_time, commits));
  std::printf("two renames: %.0f us; two folder syncs after them: %.0f us (together %.0f us)\n",
              micros_per(rename_only, commits), micros_per(sync_only, commits),
              micros_per(rename_and_sync, commits));
  // Removes the database and every file the run left behind.
  fs::remove_all(folder);
  return 0;
}
