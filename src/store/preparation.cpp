#include "store/preparation.hpp"

#include "store/consistency.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/storage_init.hpp"

namespace fennimo::store {

Result<std::shared_ptr<BackupFolder>> prepare_for_service(const std::filesystem::path& folder,
                                                          const platform::Calls& calls) {
  auto listing = init_storage(folder, calls);
  if (!listing) return std::unexpected(listing.error());
  const auto db = tree::database_path(folder);
  migrate_from_json(folder, db);
  check_consistency(folder, db);
  // Neither step moves a media file: the start's listing still says what lies on disk.
  return BackupFolder::open(folder, calls, *listing);
}

}  // namespace fennimo::store
