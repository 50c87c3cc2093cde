#pragma once

// Everything a service start does to the backup folder before the server is started for it.

#include <filesystem>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "store/backup_folder.hpp"

namespace fennimo::store {

// Prepares the folder (a cut commit put right, folders, database check and rebuild, schema,
// staging cleared; the journal mode by the file system `calls` names), then imports data.json and
// removes records whose files are gone, and opens the folder for serving. Fails only when the
// folder itself cannot be prepared, and logs nothing of that failure: the caller reports the
// returned error as "初始化存储失败: {}" and does not serve the folder.
[[nodiscard]] Result<std::shared_ptr<BackupFolder>> prepare_for_service(
    const std::filesystem::path& folder, const platform::Calls& calls);

}  // namespace fennimo::store
