#pragma once

// The dialog plugin: the desktop's file and folder chooser and message boxes for the page.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/runtime.hpp"

namespace fennimo::shell {

struct PickRequest {
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::string title;
  std::string default_path;
};

// The chosen paths, or none when the user cancels.
using PickAnswer = std::optional<std::vector<std::string>>;
using PickOverride = std::function<PickAnswer(const PickRequest&)>;

// Answers every chooser in place of the user, for tests that cannot click; empty restores the
// desktop's chooser.
void set_pick_override(PickOverride pick);

Plugin dialog_plugin();

}  // namespace fennimo::shell
