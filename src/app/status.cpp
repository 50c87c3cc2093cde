/*
 * Turns the shared `ServiceState` into plain records for the page and those records into JSON.
 * `build_status` copies each guarded field under its own lock, `read_network_stats` loads the two
 * counters, and the serializers emit fixed key orders.
 */
#include "app/status.hpp"

#include "base/utf8.hpp"

namespace fennimo::app {

ServiceStatus build_status(const ServiceState& state) {
  ServiceStatus status;
  // Without a selection the folder stays empty and is sent as null, whatever path the field holds.
  if (read(state.folder_selected)) {
    // The native path bytes need not be valid UTF-8; ill-formed sequences become U+FFFD so the
    // JSON text is valid.
    status.folder = lossy_utf8(read(state.folder).native());
  }
  status.running = read(state.running);
  status.lan_ip = read(state.lan_ip);
  return status;
}

NetworkStats read_network_stats(const ServiceState& state) {
  NetworkStats stats;
  stats.bytes_uploaded = state.bytes_uploaded->load();
  stats.bytes_downloaded = state.bytes_downloaded->load();
  return stats;
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An absent text becomes JSON null rather than an empty string.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json serialize_service_status(const ServiceStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["folder"] = optional_text(status.folder);
  json["running"] = status.running;
  json["lan_ip"] = optional_text(status.lan_ip);
  return json;
}

nlohmann::ordered_json serialize_network_stats(const NetworkStats& stats) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["bytes_uploaded"] = stats.bytes_uploaded;
  json["bytes_downloaded"] = stats.bytes_downloaded;
  return json;
}

}  // namespace fennimo::app
