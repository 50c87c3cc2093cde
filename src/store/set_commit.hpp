#pragma once

// Staging of uploaded parts and the commit of complete sets into the month folders.

#include <filesystem>
#include <mutex>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// Records a part whose file already lies in `folder`/staging under its staged name, and when
// the set is complete places its files in the month folders and records the set in `files`.
// Holds `commit_lock` throughout. `folder` is the one backup folder of the whole request.
// A complete set that cannot be placed or recorded is an error too: its files are back in
// staging under their staged names, so that the set completes when a part is sent again.
// The placed files' times are set, and the month folders synced, through `calls`.
Status stage_and_commit_part(const std::filesystem::path& folder, std::mutex& commit_lock,
                             const UploadPart& part, const platform::Calls& calls);

}  // namespace fennimo::store
