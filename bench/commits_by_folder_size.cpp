// Whether a set's commit costs more as its month folder fills: sets per second committed into one
// month folder that already holds 0, 1,000, 10,000 and 50,000 sets (image and thumbnail each,
// recorded), and what opening a folder for serving (the index of its stems) costs at 100,000
// files beside the walk of the month folders that the start does anyway.
//
//   build/bench/bench_commits_by_folder_size [FOLDER] [SETS]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/calls.hpp"
#include "store/backup_folder.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "store/month_scan.hpp"
#include "store/sqlite.hpp"

namespace fs = std::filesystem;
using namespace fennimo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view month = "2023-11";
constexpr std::string_view in_month = "1700000000";

// The month folder every laid-out set is recorded in, and the seconds value given as file date to
// both the old sets and the new image parts; the two are kept together so that the new sets join
// the folder the old ones fill.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// `sets` recorded sets of image and thumbnail in the month folder, as earlier commits leave them.
bool lay_out(const fs::path& folder, int sets) {
  // Creates the origin and compressed month folders and the staging folder before any file is
  // written into them.
  const auto origin = store::tree::origin_path(folder) / month;
  const auto compressed = store::tree::compressed_path(folder) / month;
  for (const auto& sub : {origin, compressed, store::tree::staging_path(folder)})
    fs::create_directories(sub);
  // The database must be opened through open_database before a plain connection is taken to it.
  if (!store::open_database(store::tree::database_path(folder), platform::system_calls()))
    return false;
  auto db = store::open_connection(store::tree::database_path(folder));
  // All inserts run in one transaction, so laying out 50,000 sets costs a single commit rather
  // than one per row.
  if (!db || !store::exec(db->get(), "BEGIN")) return false;
  auto insert =
      store::prepare(db->get(),
                     "INSERT INTO files (id, origin_type, image_path, video_time, "
                     "compressed, file_date, subdir) VALUES (?1, '1', ?2, '-1', ?3, ?4, ?5)");
  if (!insert) return false;
  for (int i = 0; i < sets; ++i) {
    // Six digits and the OLD_ prefix keep these stems apart from the NEW_ stems the timed loop
    // stages, e.g. OLD_000042 against NEW_000042.
    const std::string stem = fmt::format("OLD_{:06}", i);
    write_file(origin / (stem + ".HEIC"), stem);
    write_file(compressed / (stem + ".JPG"), stem);
    // Binds id and stem together, image and thumbnail names, file date and month folder; each
    // file's content is just its stem, since only the count of files in the folder matters here.
    if (!store::run_again(insert->get(), stem, stem + ".HEIC", stem + ".JPG", in_month, month))
      return false;
  }
  return static_cast<bool>(store::exec(db->get(), "COMMIT"));
}

store::ReceivedFile received(const fs::path& folder, int n, std::string_view bytes) {
  // Even numbers carry images and odd numbers thumbnails (2i and 2i+1), so no two received files
  // share a name.
  const auto path = folder / fmt::format("{}bench_{}", store::tree::temp_upload_prefix, n);
  write_file(path, bytes);
  return {path, platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC))};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int sets = argc > 2 ? std::stoi(argv[2]) : 300;
  const platform::Calls& calls = platform::system_calls();
  // 2 << 20 is 2,097,152 bytes and 50 << 10 is 51,200 bytes.
  const std::string image(2 << 20, 'i'), thumbnail(50 << 10, 't');

  std::printf("%d sets of image (2 MiB) and thumbnail (50 KiB) into one month folder\n", sets);
  for (const int already : {0, 1'000, 10'000, 50'000}) {
    // Each fill level gets its own folder, named by process id and count, so it starts empty and
    // parallel runs do not collide.
    const fs::path folder = base / fmt::format("fennimo-bench-{}-{}", ::getpid(), already);
    if (!lay_out(folder, already)) return 1;
    // Opened only after the layout, so the folder already holds its `already` sets when the timing
    // starts.
    const auto backup = store::BackupFolder::open(folder, calls);
    const auto start = Clock::now();
    for (int i = 0; i < sets; ++i) {
      const std::string id = fmt::format("NEW_{:06}", i);
      const store::UploadPart img{id,   store::PartKind::img, "1", id + ".HEIC",
                                  "-1", std::string(in_month)};
      const store::UploadPart cmp{id, store::PartKind::cmp, "1", id + ".JPG", "-1", std::nullopt};
      // received() runs inside the timed loop, so writing the 2 MiB and 50 KiB files is counted in
      // the rate too.
      if (!backup->stage_part(received(folder, 2 * i, image), img) ||
          !backup->stage_part(received(folder, 2 * i + 1, thumbnail), cmp))
        return 1;
    }
    const double took = seconds(Clock::now() - start);
    // For example, 300 sets in 2.0 s prints 150.0 sets/s.
    std::printf("  %6d sets there: %.1f sets/s\n", already, sets / took);
    fs::remove_all(folder);
  }

  // 100,000 files: 50,000 recorded sets of two files each.
  const fs::path folder = base / fmt::format("fennimo-bench-{}-index", ::getpid());
  // 50,000 sets of two files each make the 100,000 files.
  if (!lay_out(folder, 50'000)) return 1;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const auto listing = store::list_month_files(folder);
    const auto listed = Clock::now();
    // The listing taken just before is handed in, so the second figure is the index alone, without
    // a second walk.
    const auto backup = store::BackupFolder::open(folder, calls, listing);
    const auto opened = Clock::now();
    std::printf("100,000 files: the walk of the month folders %.0f ms, the index on top %.0f ms\n",
                seconds(listed - start) * 1000, seconds(opened - listed) * 1000);
  }
  fs::remove_all(folder);
  return 0;
}
