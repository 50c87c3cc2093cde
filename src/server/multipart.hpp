#pragma once

// A push parser for multipart/form-data bodies (RFC 7578 framing per RFC 2046). It does no I/O:
// bytes go in in any split, events come out in body order. Part bodies are handed out as views
// into the fed bytes as they arrive, so a part is never held whole; only a part's header block
// (bounded) and a possible partial delimiter at the end of a piece are copied.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace fennimo::server::multipart {

// A part's header block larger than this fails the body.
inline constexpr std::size_t max_header_block = std::size_t{16} * 1024;

// The boundary of a "multipart/form-data" content type; none for another type or a type
// without a usable boundary parameter.
[[nodiscard]] std::optional<std::string> boundary_from_content_type(std::string_view content_type);

struct PartInfo {
  std::string name;                     // Content-Disposition name; "" without one
  std::optional<std::string> filename;  // Content-Disposition filename
  std::optional<std::string> charset;   // charset parameter of the part's own Content-Type
};

struct NeedMore {};  // every fed byte is consumed; feed the next piece
struct PartBegin {
  PartInfo part;
};
struct PartData {
  std::string_view bytes;  // valid until the next call
};
struct PartEnd {};
struct BodyComplete {};  // the closing delimiter; the epilogue is then skipped
struct Failure {
  Error error;
};
using Event = std::variant<NeedMore, PartBegin, PartData, PartEnd, BodyComplete, Failure>;

class Parser {
 public:
  explicit Parser(std::string_view boundary);

  // The next event, consuming from the front of `input`. Call again until NeedMore, then feed
  // the next piece. After a Failure every call returns that failure again.
  [[nodiscard]] Event next(std::string_view& input);

  // The body has ended: success when the closing delimiter was seen, else the failure (the
  // body ended inside a part, between parts, or was already malformed).
  [[nodiscard]] Status finish();

  // True between a PartBegin and its PartEnd.
  [[nodiscard]] bool inside_part() const { return state_ == State::body; }

 private:
  enum class State { preamble, after_delimiter, headers, body, epilogue, failed };
  enum class Scan { need_more, data, delimiter };

  Scan scan(std::string_view& input, std::string_view& data);
  Event fail(std::string message);

  State state_ = State::preamble;
  std::string delimiter_;      // CR LF "--" boundary
  std::string pending_;        // a proper prefix of the delimiter that ended the last piece
  std::string flushed_;        // pending bytes that turned out to be data
  std::string boundary_line_;  // what follows a delimiter, up to its line feed
  std::string header_block_;   // CR LF, then the part's header lines so far
  Error error_;
};

}  // namespace fennimo::server::multipart
