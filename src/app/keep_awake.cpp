#include "app/keep_awake.hpp"

#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "shell/glib_ptr.hpp"

namespace fennimo::app {
namespace {

// Idle sleep only: the screen may still turn off while the service runs.
constexpr const char* inhibit_what = "sleep:idle";
constexpr const char* inhibit_who = "Fennimo";
constexpr const char* inhibit_why = "Fennimo备份服务运行中";
constexpr const char* inhibit_mode = "block";

using shell::GlibPtr;

std::unexpected<Error> system_failure(GError* raw) {
  const GlibPtr<GError> error(raw);
  return fail(fmt::format("system: {} (code {})", error->message, error->code));
}

}  // namespace

Result<KeepAwake> request_keep_awake() {
  GError* error = nullptr;
  // A connection of our own rather than the shared system-bus singleton, so a bus that comes or
  // goes between requests is met afresh. The inhibitor lives in the returned descriptor, not in
  // the connection, so the connection is closed once the call has answered.
  const GlibPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!address) return system_failure(error);

  const GlibPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return system_failure(error);

  GUnixFDList* raw_fds = nullptr;
  const GlibPtr<GVariant> reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", inhibit_what, inhibit_who, inhibit_why, inhibit_mode),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_fds, nullptr, &error));
  const GlibPtr<GUnixFDList> fds(raw_fds);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return system_failure(error);

  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return fail("system: the inhibitor reply carried no file descriptor");
  const int fd = g_unix_fd_list_get(fds.get(), index, &error);
  if (fd < 0) return system_failure(error);
  return KeepAwake{platform::UniqueFd(fd)};
}

}  // namespace fennimo::app
