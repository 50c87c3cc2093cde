#pragma once

// The folder chooser of a window a test builds, answered in the user's place.

#include <functional>
#include <utility>

#include "shell/dialog.hpp"

namespace fennimo::testing {

using PickAnswerer = std::function<shell::PickAnswer(const shell::PickRequest&)>;

// Answers each chooser with `answer` while it is set; when it is empty the desktop's chooser
// asks. `answer` outlives the window. Main thread only, like every chooser.
inline shell::Picker picker_answered_by(const PickAnswerer& answer) {
  return [&answer](GtkWindow* parent, const shell::PickRequest& request,
                   std::function<void(shell::PickAnswer)> done) {
    if (answer) {
      done(answer(request));
      return;
    }
    shell::desktop_picker()(parent, request, std::move(done));
  };
}

}  // namespace fennimo::testing
