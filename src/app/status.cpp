#include "app/status.hpp"

namespace fennimo::app {

ServiceStatus build_status(const ServiceState& state) {
  ServiceStatus status;
  bool selected;
  {
    std::lock_guard guard(state.folder_selected.lock);
    selected = state.folder_selected.value;
  }
  if (selected) {
    std::string text;
    {
      std::lock_guard guard(state.folder->lock);
      text = state.folder->path.native();
    }
    status.folder = lossy_utf8(text);
  }
  {
    std::lock_guard running(state.running.lock);
    status.running = state.running.value;
    std::lock_guard lan_ip(state.lan_ip.lock);
    status.lan_ip = state.lan_ip.value;
  }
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

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;  // bytes of the sequence seen so far that still fit
    if (length != 0) {
      while (valid < length && i + valid < n) {
        const unsigned char next = s[i + valid];
        const unsigned char lo = valid == 1 ? low : 0x80;
        const unsigned char hi = valid == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
        ++valid;
      }
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(replacement);
    }
    i += valid;
  }
  return out;
}

}  // namespace fennimo::app
