#pragma once

// One running instance per user: the first launch holds an exclusive lock and listens on a Unix
// socket, both named after the application identifier; a later launch hands its working folder
// and arguments to it and ends.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/unique_fd.hpp"
#include "shell/window_framework.hpp"

namespace fennimo::shell {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// In $XDG_RUNTIME_DIR, else in the temp folder with the user id in the name.
InstancePaths instance_paths(std::string_view identifier);
InstancePaths instance_paths_in(const std::filesystem::path& folder, std::string_view name);

// The first instance. Without a listener when the lock was taken but no running instance
// answered: that launch runs on its own.
struct PrimaryInstance {
  platform::UniqueFd lock;
  platform::UniqueFd listener;
};
struct HandedOver {};
using Claim = std::variant<PrimaryInstance, HandedOver>;

Result<Claim> claim_instance(const InstancePaths& paths, const Launch& launch);

// Accepts one pending later launch on `listener` and reads what it sent; none for a peer of
// another user or a malformed message.
std::optional<Launch> receive_launch(int listener);

// This process's arguments and working folder.
Launch current_launch();

using SecondLaunch = std::function<void(Runtime& runtime, const Launch& launch)>;

// `on_second_launch` runs on the main thread of the running instance.
Plugin single_instance_plugin(std::string identifier, SecondLaunch on_second_launch);

}  // namespace fennimo::shell
