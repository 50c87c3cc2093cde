#pragma once

// A backup folder in a temporary directory, with helpers to lay out media files and records.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "support/platform_calls.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::testing {

// Sets the modification time (seconds, may be negative) of an existing file.
inline void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

class BackupFolder {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path db() const { return store::tree::database_path(dir_.path()); }
  std::filesystem::path operator/(std::string_view relative) const { return dir_ / relative; }

  // A small file at `relative` (for example "origin/2024-05/IMG_1.HEIC"), parents created.
  std::filesystem::path file(std::string_view relative, std::string_view bytes = "x") const {
    auto p = dir_ / relative;
    write_file(p, bytes);
    return p;
  }

  // A prepared database (both tables, WAL) without rows.
  void prepared_database() const {
    if (!store::open_database(db(), on_volume("ext4")))
      throw std::runtime_error("cannot prepare database");
  }

  std::vector<Row> files_rows(const std::string& columns = "id") const {
    return query(db(), "SELECT " + columns + " FROM files ORDER BY id");
  }

 private:
  TempDir dir_;
};

}  // namespace fennimo::testing
