#pragma once

// The program's whole configuration, carried inside it: identity, the one window, where the page
// comes from, the default window icon and the page permissions.

#include <string_view>

#include "app/embedded_assets.hpp"
#include "base/error.hpp"
#include "shell/program_description.hpp"

namespace fennimo::app {

inline constexpr std::string_view product_name = "Fennimo";
inline constexpr std::string_view app_version = FENNIMO_VERSION;  // from frontend/package.json
inline constexpr std::string_view app_identifier = "com.fennimo.desktop";

// The development server a development build loads the page from.
inline constexpr std::string_view dev_server_url = "http://localhost:1420/";

Result<shell::ProgramDescription> build_app_context(const EmbeddedFiles& files);

// "0.4.5" as major, minor and patch.
Result<shell::Version> parse_version(std::string_view text);

}  // namespace fennimo::app
