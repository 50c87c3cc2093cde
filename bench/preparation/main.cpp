// Times the storage preparation of a service start on a large backup folder:
//   bench_preparation [WORK_FOLDER] [ORIGINAL_FILES]
// WORK_FOLDER (default: a new folder under the system temp folder) must be on the disk to be
// measured; it is emptied first and removed at the end. ORIGINAL_FILES defaults to 100000.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/preparation.hpp"

namespace fs = std::filesystem;
using namespace fennimo;

namespace {

// The system's calls, with the volume answering `name`.
platform::Calls on_volume(std::string name) {
  platform::Calls calls = platform::system_calls();
  calls.volume_fs_name = [name = std::move(name)](const fs::path&) {
    return std::optional<std::string>(name);
  };
  return calls;
}

const platform::Calls ext4 = on_volume("ext4");

void touch(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "media";
}

// One in three sets is a live photo (two originals), the rest are images; every set has a
// thumbnail. Sets are spread over 24 month folders.
std::size_t lay_out_media(const fs::path& folder, std::size_t originals) {
  std::size_t files = 0, sets = 0;
  for (std::size_t i = 0; files < originals; ++i, ++sets) {
    char month[8];
    std::snprintf(month, sizeof month, "%04zu-%02zu", 2023 + (i % 24) / 12, 1 + i % 12);
    const auto origin = store::tree::origin_path(folder) / month;
    const auto compressed = store::tree::compressed_path(folder) / month;
    if (i < 24) fs::create_directories(origin), fs::create_directories(compressed);
    const std::string stem = "IMG_" + std::to_string(i);
    touch(origin / (stem + ".HEIC"));
    ++files;
    if (i % 3 == 0 && files < originals) {
      touch(origin / (stem + ".MOV"));
      ++files;
    }
    touch(compressed / (stem + ".jpg"));
  }
  return sets;
}

void write_legacy_json(const fs::path& path, std::size_t elements) {
  std::ofstream out(path, std::ios::binary);
  out << "[";
  for (std::size_t i = 0; i < elements; ++i) {
    out << (i ? ",\n" : "\n") << R"({"Id":"legacy-)" << i
        << R"(","originType":"3","imagePath":"IMG_)" << i << R"(.HEIC","videoPath":"IMG_)" << i
        << R"(.MOV","videoTime":"2.5","compressed":"IMG_)" << i << R"(.jpg"})";
  }
  out << "\n]\n";
}

long long rows(const fs::path& db) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_stmt* s = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM files", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(raw);
  return n;
}

template <typename F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "fennimo-bench-preparation";
  const std::size_t originals = argc > 2 ? std::stoul(argv[2]) : 100000;
  fs::remove_all(work);
  const auto media = work / "media";
  const auto legacy = work / "legacy";

  std::size_t sets = 0;
  const double layout = seconds([&] { sets = lay_out_media(media, originals); });
  std::printf("layout: %zu originals in %zu sets, %zu thumbnails: %.2f s\n", originals, sets, sets,
              layout);

  // A file that is not a database forces the rebuild.
  { std::ofstream(store::tree::database_path(media), std::ios::binary) << std::string(4096, 'x'); }
  bool ok = true;
  double t = seconds([&] { ok = store::prepare_for_service(media, ext4).has_value(); });
  std::printf("%-44s %6.2f s  (%s, %lld records)\n", "preparation with rebuild", t,
              ok ? "ok" : "FAILED", rows(store::tree::database_path(media)));

  t = seconds([&] { ok = store::prepare_for_service(media, ext4).has_value(); });
  std::printf("%-44s %6.2f s  (%s, %lld records)\n", "preparation without rebuild", t,
              ok ? "ok" : "FAILED", rows(store::tree::database_path(media)));

  // On a FAT volume the database runs in DELETE journal mode, where each commit costs more.
  const platform::Calls vfat = on_volume("vfat");
  { std::ofstream(store::tree::database_path(media), std::ios::binary) << std::string(4096, 'x'); }
  t = seconds([&] { ok = store::prepare_for_service(media, vfat).has_value(); });
  std::printf("%-44s %6.2f s  (%s, %lld records)\n", "preparation with rebuild (DELETE journal)", t,
              ok ? "ok" : "FAILED", rows(store::tree::database_path(media)));

  fs::create_directories(legacy);
  write_legacy_json(legacy / store::tree::legacy_records_file, 100000);
  struct stat info {};
  ::stat((legacy / store::tree::legacy_records_file).c_str(), &info);
  // A fresh folder: the import fills the empty database, then the check deletes every record,
  // since none of the media files exist.
  t = seconds([&] { ok = store::prepare_for_service(legacy, ext4).has_value(); });
  std::printf("%-44s %6.2f s  (%s, %lld records left)\n",
              "fresh folder: import, then check deleting all", t, ok ? "ok" : "FAILED",
              rows(store::tree::database_path(legacy)));
  // The import alone, into an empty prepared database.
  const auto db = store::tree::database_path(legacy);
  {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_exec(raw, "DELETE FROM files", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  t = seconds([&] { store::migrate_from_json(legacy, db); });
  std::printf("%-44s %6.2f s  (%lld bytes, %lld records)\n", "import of a 100000-element data.json",
              t, static_cast<long long>(info.st_size), rows(db));

  fs::remove_all(work);
  return 0;
}
