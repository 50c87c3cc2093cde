#pragma once

// The program's entry and start-up.

#include <memory>

#include "app/commands.hpp"
#include "app/embedded_assets.hpp"
#include "app/service_state.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_framework.hpp"

namespace fennimo::app {

// The executable's main function: calls `run` with the files compiled into the program.
[[noreturn]] void app_main(const EmbeddedFiles& files);

// Builds the state, the log service, the plugins and the context over `files`, then runs the
// window event loop until the window is closed; the process ends there.
[[noreturn]] void run(const EmbeddedFiles& files);

// The plugins in their order (log, URL opener, dialog, single instance) and the program's own
// commands over `state`. The program runs with the default environment; tests give their own.
shell::Builder build_application(const std::shared_ptr<ServiceState>& state,
                                 Environment environment);

// A later launch arrived: bring the window "main" forward, if there is one.
void focus_main_window(shell::Runtime& runtime, const shell::Launch& launch);

}  // namespace fennimo::app
