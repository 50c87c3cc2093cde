#include "app/commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "app/keep_awake.hpp"
#include "app/status.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "server/transfer_server.hpp"
#include "store/preparation.hpp"

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view no_folder_error = "未选择备份文件夹，不能启动备份服务！";
constexpr std::string_view offline_error = "请确定电脑已经连网？";
constexpr std::string_view not_a_directory_error = "所选路径不是有效目录";

using shell::Answer;
using shell::success;

Answer failure(std::string_view text) {
  return shell::failure(shell::Json(text));
}

// The one name of a folder however it was written: /a/b, /a/b/ and a link to it are the same.
fs::path canonical_form(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = fs::absolute(folder, ec).lexically_normal();
  if (!canonical.has_filename() && canonical.has_relative_path())
    canonical = canonical.parent_path();
  return canonical;
}

// The owner of the folder when this run prepared it. The folder's name is resolved before the
// lock is taken: resolving it asks the file system.
std::shared_ptr<store::BackupFolder> prepared_owner(const ServiceState& state,
                                                    const fs::path& folder) {
  const fs::path canonical = canonical_form(folder);
  return with_lock(state.prepared_folders,
                   [&](const auto& prepared) -> std::shared_ptr<store::BackupFolder> {
                     const auto found = prepared.find(canonical);
                     return found == prepared.end() ? nullptr : found->second;
                   });
}

void mark_prepared(ServiceState& state, const fs::path& folder,
                   std::shared_ptr<store::BackupFolder> owner) {
  fs::path canonical = canonical_form(folder);
  with_lock(state.prepared_folders, [&](auto& prepared) {
    prepared.insert_or_assign(std::move(canonical), std::move(owner));
  });
}

Answer status_outcome(const ServiceState& state) {
  return success(serialize_service_status(build_status(state)));
}

void request_and_keep_awake(ServiceState& state) {
  auto keep_awake = request_keep_awake();
  if (!keep_awake) {
    log::warn(log::target::lib, "启用防休眠失败（不影响服务）: {}", keep_awake.error().message);
    return;
  }
  write(state.keep_awake, std::move(*keep_awake));
  log::info(log::target::lib, "已启用防休眠");
}

Answer start_service(ServiceState& state, const Environment& environment) {
  log::info(log::target::lib, "收到启动备份服务请求");
  if (!read(state.folder_selected)) {
    log::warn(log::target::lib, "启动失败：未选择备份文件夹");
    return failure(no_folder_error);
  }
  if (read(state.running)) {
    log::info(log::target::lib, "备份服务已在运行，返回当前状态");
    return status_outcome(state);
  }
  const auto lan_ip = platform::detect_lan_ip(environment.addresses);
  if (!lan_ip) {
    log::error(log::target::lib, "启动失败：局域网 IP 检测失败（电脑可能未联网）");
    return failure(offline_error);
  }
  const fs::path folder = read(state.folder);
  // The port is taken before success is reported, so a port held by another program is the
  // start's failure and a later start can still succeed. The server names the folder to prepare
  // by an owner that knows nothing yet; the prepared one takes its place.
  write(*state.served,
        std::make_shared<store::BackupFolder>(folder, environment.calls, store::StemIndex{}));
  const server::ServerState server_state{state.served, state.bytes_uploaded, state.bytes_downloaded,
                                         environment.calls};
  auto served = server::run_server(server_state, environment.listen_address);
  if (!served && served.error().step == server::StartFailure::Step::storage)
    return failure(fmt::format("初始化存储失败: {}", os_error_text(served.error().error)));
  mark_prepared(state, folder, read(*state.served));
  // The error reads "无法绑定 {}（端口可能被占用）: {}".
  if (!served) return failure(served.error().error.message);
  write(state.server, std::move(*served));

  write(state.running, true);
  log::info(log::target::lib, "备份服务启动成功: folder={}, ip={}:5100",
            lossy_utf8(folder.native()), *lan_ip);
  write(state.lan_ip, *lan_ip);
  request_and_keep_awake(state);
  return status_outcome(state);
}

Answer set_folder(ServiceState& state, const std::string& text, const Environment& environment) {
  std::optional<std::string> picked;
  if (environment.picked_path) picked = environment.picked_path(text);
  const fs::path folder(picked.value_or(text));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return failure(not_a_directory_error);

  // While serving, the server reads the new folder from its next request on, so it must be
  // ready for uploads before the switch. A folder prepared earlier in this run is left alone:
  // uploads begun while it was served keep writing into its staging area, through its owner.
  if (read(state.running)) {
    auto owner = prepared_owner(state, folder);
    if (!owner) {
      // A switch's preparation logs no failure record of its own.
      auto prepared = store::prepare_for_service(folder, environment.calls);
      if (!prepared)
        return failure(fmt::format("初始化存储失败: {}", os_error_text(prepared.error())));
      owner = std::move(*prepared);
      mark_prepared(state, folder, owner);
    }
    write(*state.served, std::move(owner));
  }
  write(state.folder, folder);
  write(state.folder_selected, true);
  return success(nullptr);
}

// The window layer's answer to a call whose arguments do not fit the command.
Answer argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return failure(fmt::format("invalid argument `{}` of command `{}`: {}", key, command, problem));
}

}  // namespace

std::optional<shell::Answer> invoke_handler(ServiceState& state, std::string_view command,
                                            const nlohmann::ordered_json& args,
                                            const Environment& environment) {
  if (command == "get_network_stats")
    return success(serialize_network_stats(read_network_stats(state)));
  if (command == "start_service") return start_service(state, environment);
  if (command == "set_folder") {
    const auto path = args.find("path");  // end() for anything but an object
    if (path == args.end()) return argument_error(command, "path", "missing required key");
    if (!path->is_string()) return argument_error(command, "path", "expected a string");
    return set_folder(state, path->get<std::string>(), environment);
  }
  if (command == "get_status") return status_outcome(state);
  return std::nullopt;
}

}  // namespace fennimo::app
