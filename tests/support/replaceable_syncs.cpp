#include "support/replaceable_syncs.hpp"

#include <filesystem>
#include <utility>

namespace fennimo::testing {

ReplaceableSyncs::ReplaceableSyncs() : current_(std::make_shared<Guarded<platform::SyncCalls>>()) {
  write(*current_, platform::system_calls().sync);
}

platform::Calls ReplaceableSyncs::calls() const {
  platform::Calls calls = platform::system_calls();
  calls.sync.file = [current = current_](int fd) { return read(*current).file(fd); };
  calls.sync.directory = [current = current_](const std::filesystem::path& folder) {
    return read(*current).directory(folder);
  };
  return calls;
}

std::shared_ptr<void> ReplaceableSyncs::replace(platform::SyncCalls syncs) {
  auto earlier = std::make_shared<platform::SyncCalls>(read(*current_));
  write(*current_, std::move(syncs));
  return std::shared_ptr<void>(earlier.get(),
                               [current = current_, earlier](void*) { write(*current, *earlier); });
}

}  // namespace fennimo::testing
