#pragma once

// multipart/form-data bodies and upload requests written byte by byte, so that a test can cut
// or split them at any place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennimo::testing {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string body;
  std::string extra_headers;  // e.g. "Content-Type: text/plain; charset=latin1\r\n"
};

// A text field.
FormPart text_part(std::string name, std::string value);
// A part named "file", sent as application/octet-stream.
FormPart file_part(std::optional<std::string> filename, std::string data);

// The part's delimiter line and headers up to the empty line, where its body begins.
std::string part_head(std::string_view boundary, const FormPart& part);
// The head, the body and the line break that ends it.
std::string form_part(std::string_view boundary, const FormPart& part);
// The closing delimiter.
std::string form_end(std::string_view boundary);
// Every part, then the closing delimiter.
std::string form_body(std::string_view boundary, const std::vector<FormPart>& parts);

// The request line and headers of a POST /upload with a body of `content_length` bytes.
std::string upload_request_head(std::string_view boundary, std::size_t content_length);

}  // namespace fennimo::testing
