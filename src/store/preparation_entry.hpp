#pragma once

// The preparation of a folder before it is served.

#include <filesystem>

#include "base/error.hpp"

namespace fennimo::store {

// Creates the folder tree and prepares the database.
Status prepare_served_folder(const std::filesystem::path& folder);

}  // namespace fennimo::store
