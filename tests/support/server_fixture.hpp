#pragma once

// A transfer server running in this process on a free loopback port, serving a fresh prepared
// backup folder.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/server_options.hpp"
#include "server/server_state.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/replaceable_syncs.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::testing {

// Prepares `folder` as a service start does and serves it through the prepared owner from the
// next request on; false when the preparation fails.
bool prepare_and_serve(const server::ServerState& state, const std::filesystem::path& folder);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string url(std::string_view path) const;

  LogCapture log_;
  TempDir dir_;
  // What the server runs on: the system's calls, with syncs a test may replace at any time.
  ReplaceableSyncs syncs_;
  platform::Calls calls_ = syncs_.calls();
  server::ServerState state_ = server::make_server_state(dir_.path(), calls_);
  // Set in a test's constructor to serve with other limits.
  http::ServerOptions server_options_;
  // Stopped before the folder goes.
  std::optional<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace fennimo::testing
