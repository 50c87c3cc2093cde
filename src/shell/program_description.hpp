#pragma once

// What the window framework runs on: the program's identity, its one window, where the page
// comes from, the embedded assets, the default window icon and the permission table. Built
// once before the event loop starts and read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace fennimo::shell {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // the entry of the embedded page, "index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centred = true;
};

struct ProgramDescription {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string dev_url;  // non-empty in a development build: the page comes from this server
  AssetTable assets;
  std::vector<std::uint8_t> window_icon_png;  // shown at 32 by 32 pixels
  PermissionTable permissions;
};

}  // namespace fennimo::shell
