/*
 * Builds ServerState values, each with a fresh guarded holder and two counters at zero; the makers
 * differ only in the folder owner they put in. serve_as_is swaps a freshly opened owner into an
 * existing holder.
 */
#include "server/server_state.hpp"

namespace fennimo::server {

ServerState make_server_state(std::filesystem::path folder, const platform::Calls& calls) {
  auto shared = std::make_shared<SharedBackupFolder>();
  write(*shared, store::BackupFolder::open(std::move(folder), calls));
  return ServerState{std::move(shared), std::make_shared<Counter>(0), std::make_shared<Counter>(0),
                     calls};
}

ServerState make_server_state_to_prepare(std::filesystem::path folder,
                                         const platform::Calls& calls) {
  auto shared = std::make_shared<SharedBackupFolder>();
  // An empty StemIndex keeps the folder from being walked here; run_server replaces this owner
  // with the prepared one.
  write(*shared,
        std::make_shared<store::BackupFolder>(std::move(folder), calls, store::StemIndex{}));
  return ServerState{std::move(shared), std::make_shared<Counter>(0), std::make_shared<Counter>(0),
                     calls};
}

void serve_as_is(const ServerState& state, std::filesystem::path folder) {
  // Requests that already took the previous owner keep it until they end.
  write(*state.folder, store::BackupFolder::open(std::move(folder), state.calls));
}

}  // namespace fennimo::server
