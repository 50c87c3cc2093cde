/*
 * Keeps one instance per user. The first launch takes a non-blocking exclusive flock on the lock
 * file and then binds a listening Unix socket. A later launch finds the lock held, connects,
 * checks that the listener runs as the same user, writes its arguments and working folder as one
 * JSON object and ends. The running instance watches the listener from the GLib main loop. On each
 * connection it reads until the peer closes, parses the message and hands the result to the
 * plugin's callback. The plugin's setup runs inside Runtime::start, and a handed-over launch makes
 * start return no runtime.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

namespace fennimo::shell {
namespace {

using platform::UniqueFd;

// Bytes from one later launch beyond 1 MiB make the whole message be dropped.
constexpr std::size_t max_message = 1 << 20;

// The address starts zeroed and the copy stops before the last byte of sun_path, so the path is
// always NUL-terminated. A path as long as sun_path itself is refused.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail("socket path too long: " + text);
  text.copy(address.sun_path, text.size());
  return address;
}

// SO_PEERCRED gives the uid of the process at the other end of the socket. If the lookup fails,
// the peer counts as another user.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == getuid();
}

// send may write only part of the bytes, so it loops over the rest and retries on EINTR.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and a zero-byte write counts
// as failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands the launch to the running instance; false when none answers.
bool hand_over(const InstancePaths& paths, const Launch& launch) {
  // Any failed step returns false, and claim_instance then runs this launch on its own.
  const auto address = socket_address(paths.socket);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return false;
  // The arguments are sent only to a listener owned by the same user.
  if (!peer_is_same_user(fd.get())) return false;
  // With the replace handler, invalid UTF-8 in an argument becomes U+FFFD instead of making dump
  // throw. The receiver may therefore see text that differs from the raw bytes.
  const nlohmann::json message{{"args", launch.args}, {"cwd", launch.cwd}};
  return write_all(fd.get(),
                   message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The listener is non-blocking, so an accept with nothing pending returns at once and does not
// hold up the main thread.
Result<UniqueFd> listen_on(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error());
  // The lock is ours, so a socket file left here is from an instance that is gone.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail(os_error());
  // The kernel queues up to about 8 connections that have not been accepted yet.
  if (::listen(fd.get(), 8) != 0) return fail(os_error());
  return fd;
}

}  // namespace

// For example, folder /run/user/1000 and name app give /run/user/1000/app.lock and
// /run/user/1000/app.sock.
InstancePaths instance_paths_in(const std::filesystem::path& folder, std::string_view name) {
  return {folder / fmt::format("{}.lock", name), folder / fmt::format("{}.sock", name)};
}

InstancePaths instance_paths(std::string_view identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return instance_paths_in(runtime, identifier);
  // The temp folder is shared by all users: keep each user's instance apart.
  std::error_code ec;
  // With uid 1000 the name becomes "<identifier>-1000", so two users' lock and socket files never
  // share a name.
  return instance_paths_in(std::filesystem::temp_directory_path(ec),
                           fmt::format("{}-{}", identifier, getuid()));
}

Result<Claim> claim_instance(const InstancePaths& paths, const Launch& launch) {
  // O_NOFOLLOW refuses a symlink at the lock path. The file is created readable and writable by
  // its owner only.
  UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(os_error(errno, paths.lock.native()));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. Any other error ends the claim.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(os_error());
    if (hand_over(paths, launch)) return HandedOver{};
    return PrimaryInstance{};  // taken, but nobody listens: run without a listener of our own
  }
  // The lock fd moves into PrimaryInstance and flock holds while it stays open, so the process
  // keeps the lock until it exits.
  auto listener = listen_on(paths.socket);
  if (!listener) return std::unexpected(listener.error());
  return PrimaryInstance{std::move(lock), std::move(*listener)};
}

std::optional<Launch> receive_launch(int listener) {
  // A failed accept, such as EAGAIN from the non-blocking listener, and a peer of another user
  // both give nothing.
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd || !peer_is_same_user(fd.get())) return std::nullopt;
  // A later launch writes at once and closes; never let a silent peer stall the main thread.
  const timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string bytes;
  char buffer[4096];
  // The loop reads until the peer closes (n == 0). When the timeout expires, recv returns an error
  // and the partial message is dropped.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_message) return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for bad JSON, and that value fails the
  // object check below.
  const auto message = nlohmann::json::parse(bytes, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto args = message.find("args");
  const auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
    return std::nullopt;
  Launch launch{{}, cwd->get<std::string>()};
  // A single argument that is not a string rejects the whole launch.
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  return launch;
}

Launch current_launch() {
  Launch launch;
  // /proc/self/cmdline holds the arguments separated by NUL bytes, the program path first. If it
  // cannot be read, args stays empty.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) launch.args.push_back(arg);
  std::error_code ec;
  // If the folder cannot be read, cwd is left empty and no error is raised.
  launch.cwd = std::filesystem::current_path(ec).string();
  return launch;
}

Plugin single_instance_plugin(std::string identifier, SecondLaunch on_second_launch) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [identifier = std::move(identifier),
                  on_second_launch =
                      std::move(on_second_launch)](Runtime& runtime) -> Result<SetupOutcome> {
    // Setup runs before GTK starts and before any window exists, so a handed-over launch never
    // opens a window.
    auto claim = claim_instance(instance_paths(identifier), current_launch());
    if (!claim) return std::unexpected(claim.error());
    if (std::holds_alternative<HandedOver>(*claim)) return SetupOutcome::end_process;

    // Held for the life of the process, like the lock it guards.
    struct Guard {
      PrimaryInstance instance;
      Runtime* runtime;
      SecondLaunch on_second_launch;
    };
    // The guard is never deleted, because the fd watch keeps its pointer for as long as the
    // process runs.
    auto* guard =
        new Guard{std::get<PrimaryInstance>(std::move(*claim)), &runtime, on_second_launch};
    // Without a listener no watch is added, and later launches cannot reach this instance.
    if (guard->instance.listener)
      g_unix_fd_add(
          guard->instance.listener.get(), G_IO_IN,
          [](int fd, GIOCondition, gpointer data) -> gboolean {
            auto* g = static_cast<Guard*>(data);
            if (auto launch = receive_launch(fd)) g->on_second_launch(*g->runtime, *launch);
            // The watch keeps running after each connection, rejected ones included.
            return G_SOURCE_CONTINUE;
          },
          guard);
    return SetupOutcome::proceed;
  };
  return plugin;
}

}  // namespace fennimo::shell
