/*
 * Builds multipart/form-data text from FormPart values. part_head writes the delimiter line,
 * Content-Disposition and extra headers up to the blank line; form_part adds the body and CRLF;
 * form_body joins parts and adds the closing delimiter. upload_request_head writes a matching POST
 * head for a body length the caller computes.
 */
#include "support/multipart_body.hpp"

#include <fmt/format.h>

namespace fennimo::testing {

FormPart text_part(std::string name, std::string value) {
  return {std::move(name), {}, std::move(value), {}};
}

FormPart file_part(std::optional<std::string> filename, std::string data) {
  return {"file", std::move(filename), std::move(data),
          "Content-Type: application/octet-stream\r\n"};
}

std::string part_head(std::string_view boundary, const FormPart& part) {
  std::string text =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, part.name);
  // The filename goes in quoted exactly as given, for example "a.txt" gives ; filename="a.txt".
  if (part.filename) text += "; filename=\"" + *part.filename + "\"";
  return text + "\r\n" + part.extra_headers + "\r\n";
}

std::string form_part(std::string_view boundary, const FormPart& part) {
  return part_head(boundary, part) + part.body + "\r\n";
}

std::string form_end(std::string_view boundary) {
  return fmt::format("--{}--\r\n", boundary);
}

std::string form_body(std::string_view boundary, const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) body += form_part(boundary, part);
  return body + form_end(boundary);
}

std::string upload_request_head(std::string_view boundary, std::size_t content_length) {
  return fmt::format(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      boundary, content_length);
}

}  // namespace fennimo::testing
