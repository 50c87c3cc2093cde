#pragma once

// What a handler answers: a status, its own headers and a body. The response writer adds the
// CORS headers and the body's framing (framing.hpp), and leaves the body out for HEAD.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/unique_fd.hpp"

namespace fennimo::http {

struct Header {
  std::string name;  // lower case, as written on the wire
  std::string value;
};

// A file streamed as the body without a length: in chunks of at most 4096 bytes, or as it is to
// an HTTP/1.0 client, the end of the connection ending it.
struct FileBody {
  platform::UniqueFd file;
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::variant<std::string, FileBody> body;
};

// Every JSON reply of the interface: compact, keys in ascending byte order, only the quotation
// mark, the backslash and U+0000..U+001F escaped; content type "application/json".
std::string json_text(const nlohmann::json& value);
Reply json_reply(unsigned status, const nlohmann::json& value);

Reply text_reply(unsigned status, std::string_view content_type, std::string body);
Reply empty_reply(unsigned status);

}  // namespace fennimo::http
