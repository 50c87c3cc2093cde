/*
 * Hands a server platform calls whose syncs and chosen file operations pass through two shared,
 * guarded slots. Both slots start with the system's own calls. A test swaps a slot's contents and
 * gets a token that puts the earlier contents back. The lambdas hold the shared pointers, so the
 * slots outlive this object.
 */
#include "support/replaceable_syncs.hpp"

#include <filesystem>
#include <utility>

namespace fennimo::testing {

ReplaceableSyncs::ReplaceableSyncs()
    : current_(std::make_shared<Guarded<platform::SyncCalls>>()),
      files_(std::make_shared<Guarded<platform::FileCalls>>()) {
  write(*current_, platform::system_calls().sync);
  write(*files_, platform::system_calls().files);
}

platform::Calls ReplaceableSyncs::calls() const {
  platform::Calls calls = platform::system_calls();
  // The slot is read when the call runs, so a replacement reaches the next call, not one already
  // in progress.
  calls.sync.file = [current = current_](int fd) { return read(*current).file(fd); };
  calls.sync.directory = [current = current_](const std::filesystem::path& folder) {
    return read(*current).directory(folder);
  };
  calls.files.create = [files = files_](const std::filesystem::path& path) {
    return read(*files).create(path);
  };
  calls.files.write = [files = files_](int fd, std::string_view bytes) {
    return read(*files).write(fd, bytes);
  };
  calls.files.rename = [files = files_](const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    return read(*files).rename(from, to);
  };
  calls.files.link = [files = files_](const std::filesystem::path& existing,
                                      const std::filesystem::path& link) {
    return read(*files).link(existing, link);
  };
  calls.files.remove = [files = files_](const std::filesystem::path& path) {
    return read(*files).remove(path);
  };
  return calls;
}

namespace {

template <typename T>
std::shared_ptr<void> swap_in(const std::shared_ptr<Guarded<T>>& current, T calls) {
  // The saved copy is owned by the deleter's lambda, not by the token's pointer, and the deleter
  // frees nothing. Dropping the token writes the copy back into the slot; tokens dropped out of
  // order each restore what they saved.
  auto earlier = std::make_shared<T>(read(*current));
  write(*current, std::move(calls));
  return std::shared_ptr<void>(earlier.get(),
                               [current, earlier](void*) { write(*current, *earlier); });
}

}  // namespace

std::shared_ptr<void> ReplaceableSyncs::replace(platform::SyncCalls syncs) {
  return swap_in(current_, std::move(syncs));
}

std::shared_ptr<void> ReplaceableSyncs::replace(platform::FileCalls files) {
  return swap_in(files_, std::move(files));
}

}  // namespace fennimo::testing
