#pragma once

// The two records the page receives: the service's status and the transfer counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service_state.hpp"

namespace fennimo::app {

struct ServiceStatus {
  std::optional<std::string> folder;
  bool running = false;
  std::optional<std::string> lan_ip;
};

struct NetworkStats {
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t bytes_downloaded = 0;
};

// Takes `folder_selected`, then `folder`, then `running` with `lan_ip` inside it; never another
// pair of locks, and never the other way round.
ServiceStatus build_status(const ServiceState& state);

// Two single atomic reads, not taken together.
NetworkStats read_network_stats(const ServiceState& state);

// {"folder":...,"running":...,"lan_ip":...}, absent texts as null.
nlohmann::ordered_json serialize_service_status(const ServiceStatus& status);

// {"bytes_uploaded":...,"bytes_downloaded":...}.
nlohmann::ordered_json serialize_network_stats(const NetworkStats& stats);

}  // namespace fennimo::app
