/*
 * Starts the program. It builds the shell's plugins and command handler over one shared service
 * state, builds the program description on a separate thread with a large stack, starts the
 * runtime and runs its event loop. Every way out goes through end_process, which flushes the
 * standard streams and quits with _Exit, so no destructors or atexit handlers run.
 */
#include "app/app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/embedded_assets.hpp"
#include "app/log_service.hpp"
#include "app/permissions.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"

namespace fennimo::app {
namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the size the failure message calls 8MiB.
constexpr std::size_t context_stack_size = std::size_t{8} * 1024 * 1024;
// Every start-up failure exits with this code after its message is printed to standard error.
constexpr int failure_exit_code = 101;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Server threads may still run: end without tearing down what they use.
  std::_Exit(code);
}

// The format's single %s takes the detail, and a line feed is added after it.
[[noreturn]] void end_with_failure(const char* format, const std::string& detail) {
  std::fprintf(stderr, format, detail.c_str());
  std::fputc('\n', stderr);
  end_process(failure_exit_code);
}

// The context is large generated data; it is built on a thread of its own with a big stack.
Result<shell::ProgramDescription> build_context_on_own_thread(const EmbeddedFiles& files) {
  // The job lives on the calling thread's stack, and the new thread fills result through the
  // pointer. Because pthread_join waits for that thread, the write is complete before result is
  // read.
  struct Job {
    const EmbeddedFiles* files;
    std::optional<Result<shell::ProgramDescription>> result;
  } job{&files, std::nullopt};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // If the stack size is refused, no thread is created and rc carries that error into the failure
  // message.
  int rc = pthread_attr_setstacksize(&attributes, context_stack_size);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          auto* j = static_cast<Job*>(data);
          j->result.emplace(build_app_context(*j->files));
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) end_with_failure("unable to create thread with 8MiB stack: %s", std::strerror(rc));
  // After the join, result always holds a value, because the thread's function emplaces it before
  // it returns.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

// The dialog plugin and the picked_path closure share one PickedPaths. A path the dialog recorded
// can then be found again from the text the page sends back to set_folder.
shell::Builder build_application(const std::shared_ptr<ServiceState>& state,
                                 CommandEnvironment environment) {
  shell::Builder builder;
  builder.plugins.push_back(log_plugin());
  builder.plugins.push_back(shell::opener_plugin());
  auto picked = std::make_shared<shell::PickedPaths>();
  builder.plugins.push_back(shell::dialog_plugin(picked));
  environment.picked_path = [picked](std::string_view text) { return picked->raw_path(text); };
  builder.plugins.push_back(
      shell::single_instance_plugin(std::string(app_identifier), focus_main_window));
  // The handler keeps its own reference to the state and owns the environment, so both outlive
  // this call and last as long as the builder.
  builder.invoke_handler = [state, environment = std::move(environment)](
                               std::string_view command,
                               const shell::Json& args) -> std::optional<shell::Answer> {
    return invoke_handler(*state, command, args, environment);
  };
  return builder;
}

void focus_main_window(shell::Runtime& runtime, const shell::Launch&) {
  runtime.focus(main_window_label);
}

void run(const EmbeddedFiles& files) {
  auto state = std::make_shared<ServiceState>();
  shell::Builder builder = build_application(state);

  auto context = build_context_on_own_thread(files);
  if (!context)
    end_with_failure("failed to create the generated application context: %s",
                     context.error().message);

  // Start-up gives an error, or an empty runtime when the launch was handed to an instance that is
  // already running.
  auto runtime = shell::Runtime::start(std::move(builder), std::move(*context));
  if (!runtime)
    end_with_failure("error while running the application: %s", runtime.error().message);
  if (!*runtime) end_process(0);  // handed over to the running instance
  (*runtime)->run_event_loop();
  end_process(0);
}

void app_main(const EmbeddedFiles& files) {
  run(files);
}

}  // namespace fennimo::app
