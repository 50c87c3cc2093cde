/*
 * Runs a private dbus-daemon and points DBUS_SYSTEM_BUS_ADDRESS at it, optionally with a login1
 * Manager object served from a thread. The constructor spawns the daemon, reads the address it
 * prints and sets the variable. It then starts the service thread and waits until it has
 * registered the object and requested the login manager's name; ready() is true only if all of
 * this worked. The service records each Inhibit call and keeps the write end of each pipe it hands
 * out, which the test helpers poll or write to under the service's mutex.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

extern char** environ;

namespace fennimo::testing {
namespace {

constexpr const char* system_bus_variable = "DBUS_SYSTEM_BUS_ADDRESS";

constexpr const char* login_manager_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'>"
    "<arg type='s' name='what' direction='in'/><arg type='s' name='who' direction='in'/>"
    "<arg type='s' name='why' direction='in'/><arg type='s' name='mode' direction='in'/>"
    "<arg type='h' name='pipe_fd' direction='out'/>"
    "</method></interface></node>";

std::optional<std::string> current_variable() {
  const char* value = std::getenv(system_bus_variable);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_variable(const std::optional<std::string>& previous) {
  if (previous)
    ::setenv(system_bus_variable, previous->c_str(), 1);
  else
    ::unsetenv(system_bus_variable);
}

}  // namespace

// Shared between the test thread and the service thread, with calls and write_ends guarded by
// lock. The context and loop are created together with the object, so the destructor can quit the
// loop no matter how far run got.
struct PrivateSystemBus::Service {
  Logind mode;
  std::string address;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  mutable std::mutex lock;
  std::vector<InhibitCall> calls;
  std::vector<int> write_ends;

  // Write ends are closed only here, so for as long as the bus lives a test can still see whether
  // the holders closed their read ends.
  ~Service() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    for (int fd : write_ends) ::close(fd);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_pointer) {
    auto* self = static_cast<Service*>(self_pointer);
    if (g_strcmp0(method, "Inhibit") != 0) return;
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard guard(self->lock);
      self->calls.push_back({what, who, why, mode});
    }
    // The call is recorded before a refusal, so refused requests are counted as well.
    if (self->mode == Logind::refuses) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe failed");
      return;
    }
    // g_unix_fd_list_append keeps its own duplicate, so the local read end is closed at once. The
    // 0 in the (h) reply is the index into that list.
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, ends[0], nullptr);
    ::close(ends[0]);
    {
      std::lock_guard guard(self->lock);
      self->write_ends.push_back(ends[1]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  // Runs on the service thread with its own context as thread default, so the connection's
  // callbacks dispatch to this loop. started is set once, after registration and RequestName, and
  // the loop runs only on success. Teardown of the connection happens here after the loop quits.
  void run(std::promise<bool>& started) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = bus != nullptr;
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    if (ok) {
      node = g_dbus_node_info_new_for_xml(login_manager_xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(
          bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      ok = registration != 0 && reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    started.set_value(ok);
    if (ok) g_main_loop_run(loop);
    if (bus != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }
};

// Any early return leaves ready_ false. Once the address is read the variable stays pointed at
// this daemon even if the service fails, until the destructor restores it.
PrivateSystemBus::PrivateSystemBus(Logind logind) : previous_address_(current_variable()) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string listen = "--address=unix:path=" + (dir_.path() / "bus").string();
  const char* argv[] = {"dbus-daemon",     "--session",    "--nofork",
                        "--print-address", listen.c_str(), nullptr};
  const int spawned = posix_spawnp(&daemon_pid_, "dbus-daemon", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    daemon_pid_ = -1;
    ::close(out[0]);
    return;
  }
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(out[0]);
  // An empty address means the daemon closed its output without printing one, for example because
  // it exited at once.
  if (address_.empty()) return;
  ::setenv(system_bus_variable, address_.c_str(), 1);

  if (logind != Logind::absent) {
    service_ = std::make_unique<Service>();
    service_->mode = logind;
    service_->address = address_;
    std::promise<bool> started;
    auto result = started.get_future();
    // The constructor blocks on result.get() until run has set the promise, which keeps the
    // started object it refers to alive for that call.
    service_->thread = std::thread([this, &started] { service_->run(started); });
    if (!result.get()) return;
  }
  ready_ = true;
}

PrivateSystemBus::~PrivateSystemBus() {
  if (service_) {
    // The quit is posted to the service context so it runs where the loop runs. The join then
    // waits for run's teardown before the Service is freed.
    g_main_context_invoke(
        service_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        service_->loop);
    if (service_->thread.joinable()) service_->thread.join();
  }
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    ::waitpid(daemon_pid_, nullptr, 0);
  }
  restore_variable(previous_address_);
}

std::vector<InhibitCall> PrivateSystemBus::calls() const {
  if (!service_) return {};
  std::lock_guard guard(service_->lock);
  return service_->calls;
}

// A write end reports POLLERR once no holder of its read end is left, so any end without it means
// a descriptor is still held. With no service the result is true.
bool PrivateSystemBus::all_inhibitors_released() const {
  if (!service_) return true;
  std::lock_guard guard(service_->lock);
  for (int fd : service_->write_ends) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLERR) == 0) return false;
  }
  return true;
}

// Fails on any short write. Also returns false when no descriptor was handed out, so a test cannot
// pass without having received one.
bool PrivateSystemBus::write_to_inhibitors(char byte) const {
  if (!service_) return false;
  std::lock_guard guard(service_->lock);
  for (int fd : service_->write_ends)
    if (::write(fd, &byte, 1) != 1) return false;
  return !service_->write_ends.empty();
}

NoSystemBus::NoSystemBus() : previous_(current_variable()) {
  ::setenv(system_bus_variable, "unix:path=/nonexistent/fennimo-test-bus", 1);
}

NoSystemBus::~NoSystemBus() {
  restore_variable(previous_);
}

}  // namespace fennimo::testing
