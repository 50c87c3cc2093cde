#pragma once

// The two steps of a service start that reach into the store and the transfer server.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "server/server_state.hpp"

namespace fennimo::app {

// Folders, integrity check and rebuild, schema, staging cleared, the earlier record file
// imported, records without files removed. Fails only when the folder tree cannot be made.
// The start's preparation logs its failure as the start's ("启动失败：初始化存储失败: {}"); a
// switch's preparation logs none.
Status prepare_for_start(const std::filesystem::path& folder);
Status prepare_for_switch(const std::filesystem::path& folder);

// Binds `address` ("a.b.c.d:port") at once and serves on the shared runtime as a detached task.
// The error reads "无法绑定 {}（端口可能被占用）: {}".
Status bind_and_serve(const std::string& address, server::ServerState state);

}  // namespace fennimo::app
