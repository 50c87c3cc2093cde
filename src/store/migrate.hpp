#pragma once

// Import of the record file `data.json` of earlier versions into an empty `files` table.

#include <filesystem>
#include <optional>
#include <string>

namespace fennimo::store {

// One element of data.json that carries a usable "Id"; keys that are missing or not strings
// read as empty.
struct LegacyRecord {
  std::string id;
  std::string origin_type;
  std::string image_path;
  std::string video_path;
  std::string video_time;
  std::string compressed;
};

// Imports every usable element when data.json exists and `files` has no record, then copies
// the file to data.json.backup; data.json itself stays. Every outcome is only logged.
void migrate_from_json(const std::filesystem::path& folder, const std::filesystem::path& db_path);

}  // namespace fennimo::store
