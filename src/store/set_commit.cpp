#include "store/set_commit.hpp"

namespace fennimo::store {

Status stage_and_commit_part(const std::filesystem::path&, std::mutex& commit_lock,
                             const UploadPart&) {
  std::lock_guard guard(commit_lock);
  return fail("set commit is not available yet");
}

}  // namespace fennimo::store
