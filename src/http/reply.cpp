#include "http/reply.hpp"

#include <nlohmann/json.hpp>

namespace fennimo::http {

std::string json_text(const nlohmann::json& value) {
  // Invalid UTF-8 can only come from file names on disk; it is replaced rather than refused.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply json_reply(unsigned status, const nlohmann::json& value) {
  return Reply{status, {{"content-type", "application/json"}}, json_text(value)};
}

Reply text_reply(unsigned status, std::string_view content_type, std::string body) {
  return Reply{status, {{"content-type", std::string(content_type)}}, std::move(body)};
}

Reply empty_reply(unsigned status) {
  return Reply{status, {}, std::string()};
}

}  // namespace fennimo::http
