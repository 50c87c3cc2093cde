#pragma once

// The page's files, compiled into the program as Brotli streams and decompressed when served.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace fennimo::shell {

struct Asset {
  std::string_view key;   // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime;  // the content type it is served with
  std::span<const unsigned char> compressed;
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by key
  // "'sha256-<Base64>'" of the script module; carried for the page's policy, never enforced.
  std::string_view csp_script_hash;
};

// The entry for a request path; "/" and "" name "/index.html".
std::optional<Asset> find_asset(const AssetTable& table, std::string_view path);

Result<std::string> decompress(std::span<const unsigned char> compressed);

}  // namespace fennimo::shell
