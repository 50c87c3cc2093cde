#include "store/preparation.hpp"

#include "base/log.hpp"
#include "store/consistency.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/storage_init.hpp"

namespace fennimo::store {

Status prepare_for_service(const std::filesystem::path& folder,
                           const platform::FsNameProbe& fs_name, FailureRecord record) {
  if (auto ready = init_storage(folder, fs_name); !ready) {
    if (record == FailureRecord::start_failure)
      log::error(log::target::lib, "启动失败：初始化存储失败: {}", ready.error().message);
    return ready;
  }
  const auto db = tree::database_path(folder);
  migrate_from_json(folder, db);
  check_consistency(folder, db);
  return {};
}

}  // namespace fennimo::store
