#include "store/preparation.hpp"

#include "store/consistency.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/storage_init.hpp"

namespace fennimo::store {

Status prepare_for_service(const std::filesystem::path& folder, const platform::Calls& calls) {
  if (auto ready = init_storage(folder, calls); !ready) return std::unexpected(ready.error());
  const auto db = tree::database_path(folder);
  migrate_from_json(folder, db);
  check_consistency(folder, db);
  return {};
}

}  // namespace fennimo::store
