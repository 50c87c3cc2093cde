// What the placement's question "does a record of another set name a file of this stem, in any
// month?" costs at 100,000 records: choose_placements for a free stem and for a taken one, with
// the name indexes the schema creates and without them, and whole commits of a set beside them.
//
//   build/bench/bench_placement_100k [FOLDER] [RECORDS] [LOOKUPS]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "store/set_commit.hpp"
#include "store/set_placement.hpp"
#include "store/sqlite.hpp"

namespace fs = std::filesystem;
using namespace fennimo;
using Clock = std::chrono::steady_clock;

namespace {

double micros_per(Clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
}

// Records as two phones leave them: IMG_0001 upward, the second phone's suffixed, letter case of
// the thumbnails mixed, spread over months.
bool fill(sqlite3* db, int records) {
  if (!store::exec(db, "BEGIN")) return false;
  auto insert = store::prepare(db,
                               "INSERT INTO files (id, origin_type, image_path, video_path, "
                               "video_time, compressed, file_date, subdir) "
                               "VALUES (?1, '3', ?2, ?3, '-1', ?4, NULL, ?5)");
  if (!insert) return false;
  for (int i = 0; i < records; ++i) {
    const std::string stem = fmt::format("IMG_{:04}{}", i % 10'000,
                                         i / 10'000 == 0 ? "" : fmt::format("_{}", i / 10'000 + 1));
    const std::string month = fmt::format("20{:02}-{:02}", 10 + i / 12'000, 1 + i % 12);
    if (!store::run_again(insert->get(), "set-" + std::to_string(i), stem + ".HEIC", stem + ".MOV",
                          stem + (i % 2 ? ".jpg" : ".JPG"), month))
      return false;
  }
  return static_cast<bool>(store::exec(db, "COMMIT"));
}

void print_plan(sqlite3* db) {
  auto plan = store::prepare(db,
                             "EXPLAIN QUERY PLAN SELECT image_path, video_path, compressed FROM "
                             "files WHERE id <> ?3 AND ("
                             "(image_path >= ?1 COLLATE NOCASE AND image_path < ?2 COLLATE NOCASE)"
                             " OR (video_path >= ?1 COLLATE NOCASE AND video_path < ?2 COLLATE "
                             "NOCASE) OR (compressed >= ?1 COLLATE NOCASE AND compressed < ?2 "
                             "COLLATE NOCASE))");
  if (!plan) return;
  while (sqlite3_step(plan->get()) == SQLITE_ROW)
    std::printf("  plan: %s\n", reinterpret_cast<const char*>(sqlite3_column_text(plan->get(), 3)));
}

// choose_placements for a set of image and thumbnail named `stem`, `lookups` times.
double time_choice(sqlite3* db, const fs::path& folder, const std::string& stem, int lookups,
                   std::string& recorded) {
  const fs::path staging = store::tree::staging_path(folder);
  Clock::duration total{};
  for (int i = 0; i < lookups; ++i) {
    std::vector<store::SetFile> files = {
        {store::PartKind::img, staging / "none", stem + ".HEIC",
         store::tree::origin_path(folder) / "2030-01", store::MonthTree::origin, "", false},
        {store::PartKind::cmp, staging / "none", stem + ".JPG",
         store::tree::compressed_path(folder) / "2030-01", store::MonthTree::compressed, "",
         false}};
    const auto start = Clock::now();
    if (!store::choose_placements(db, "new-set", "2030-01", files)) return -1;
    total += Clock::now() - start;
    recorded = files[0].recorded;
  }
  return micros_per(total, lookups);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int records = argc > 2 ? std::stoi(argv[2]) : 100'000;
  const int lookups = argc > 3 ? std::stoi(argv[3]) : 1'000;
  const fs::path folder = base / ("fennimo-bench-placement-" + std::to_string(::getpid()));
  for (const auto& sub : {store::tree::origin_path(folder), store::tree::compressed_path(folder),
                          store::tree::staging_path(folder)})
    fs::create_directories(sub);
  const auto db_path = store::tree::database_path(folder);
  if (!store::open_database(db_path)) return 1;
  auto db = store::open_connection(db_path);
  if (!db || !fill(db->get(), records)) return 1;
  std::printf("%d records\n", records);
  print_plan(db->get());

  std::string recorded;
  fs::create_directories(store::tree::origin_path(folder) / "2030-01");
  for (const bool indexed : {true, false}) {
    if (!indexed)
      (void)store::exec(db->get(),
                        "DROP INDEX files_image_path_nocase; DROP INDEX files_video_path_nocase; "
                        "DROP INDEX files_compressed_nocase;");
    const int n = indexed ? lookups : std::max(1, lookups / 100);
    const double free_stem = time_choice(db->get(), folder, "PXL_20300101", n, recorded);
    std::printf("%s: free stem %.1f us a choice (%s)\n", indexed ? "indexed" : "no index",
                free_stem, recorded.c_str());
    // IMG_0042 is taken up to the tenth suffix: ten stems asked before a free one.
    const double taken = time_choice(db->get(), folder, "img_0042", n, recorded);
    std::printf("%s: taken stem %.1f us a choice (%s)\n", indexed ? "indexed" : "no index", taken,
                recorded.c_str());
  }
  // The month folder is listed once a choice: a month of 10,000 files, the indexes back.
  if (!store::open_database(db_path)) return 1;
  for (int i = 0; i < 10'000; ++i)
    std::ofstream(store::tree::origin_path(folder) / "2030-01" / fmt::format("DSC_{:05}.JPG", i));
  const double full_month = time_choice(db->get(), folder, "PXL_20300101", 100, recorded);
  std::printf("indexed, 10,000 files in the month: free stem %.1f us a choice\n", full_month);
  db->reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
