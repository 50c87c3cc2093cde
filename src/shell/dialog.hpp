#pragma once

// The dialog plugin: the desktop's file and folder chooser and message boxes for the page.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_framework.hpp"

namespace fennimo::shell {

struct PickRequest {
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::string title;
  // Where the chooser opens: the page's choice, else the folder chosen before in this run, else
  // the home folder.
  std::string default_path;
};

// The chosen paths, or none when the user cancels.
using PickAnswer = std::optional<std::vector<std::string>>;

// Asks for paths as `request` says and calls `done` with the answer, once, on the main thread.
// The program asks the user; a test that cannot click answers in the user's place.
using Picker = std::function<void(GtkWindow* parent, const PickRequest& request,
                                  std::function<void(PickAnswer)> done)>;

// The desktop's file and folder chooser, modal over `parent`.
Picker desktop_picker();

// The paths the chooser returned in this run, by the text the page received for each. A name
// that is not valid UTF-8 reaches the page with U+FFFD in its place; the page sends that text
// back, and this finds the real path again. Of two paths with the same text the later wins.
// Main thread only.
class PickedPaths {
 public:
  // The text the page receives for `raw`.
  std::string remember(const std::string& raw);
  std::optional<std::string> raw_path(std::string_view text) const;
  const std::optional<std::string>& last() const { return last_; }

 private:
  std::map<std::string, std::string, std::less<>> by_text_;
  std::optional<std::string> last_;
};

// The chooser commands answer with what `picker` gives; message boxes are the desktop's.
Plugin dialog_plugin(std::shared_ptr<PickedPaths> picked, Picker picker);

}  // namespace fennimo::shell
