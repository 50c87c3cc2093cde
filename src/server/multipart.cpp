#include "server/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace fennimo::server::multipart {
namespace {

// Longest transport padding accepted between a delimiter and its line end.
constexpr std::size_t max_boundary_line = 256;
// RFC 2046 allows 70 characters; some clients go further, none this far.
constexpr std::size_t max_boundary = 200;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of parameter `wanted` of a header value such as
//   form-data; name="file"; filename="a.jpg"
// A quoted value may escape '"' and '\' with a backslash; any other backslash is kept as it
// is, since clients send Windows paths unescaped. The first occurrence counts.
std::optional<std::string> find_parameter(std::string_view value, std::string_view wanted) {
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  const std::size_t n = value.size();
  while (i < n) {
    const std::size_t name_start = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view name = trim_blanks(value.substr(name_start, i - name_start));
    if (i >= n || value[i] == ';') {  // a parameter without a value
      ++i;
      continue;
    }
    ++i;  // '='
    while (i < n && is_blank(value[i])) ++i;
    std::string parsed;
    if (i < n && value[i] == '"') {
      ++i;
      while (i < n) {
        const char c = value[i];
        if (c == '\\' && i + 1 < n && (value[i + 1] == '"' || value[i + 1] == '\\')) {
          parsed.push_back(value[i + 1]);
          i += 2;
          continue;
        }
        ++i;
        if (c == '"') break;
        parsed.push_back(c);
      }
      while (i < n && value[i] != ';') ++i;
    } else {
      const std::size_t start = i;
      while (i < n && value[i] != ';') ++i;
      parsed = trim_blanks(value.substr(start, i - start));
    }
    ++i;  // ';'
    if (equals_ascii_nocase(name, wanted)) return parsed;
  }
  return std::nullopt;
}

// The header lines of one part (without the blank line that ends them), folded lines joined.
Result<PartInfo> parse_part_headers(std::string_view block) {
  PartInfo info;
  bool have_disposition = false;
  bool have_type = false;
  std::string line;
  auto take_line = [&](std::string_view text) -> Status {
    if (text.empty()) return {};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || trim_blanks(text.substr(0, colon)).empty())
      return fail("malformed multipart part header");
    const std::string_view name = trim_blanks(text.substr(0, colon));
    const std::string_view value = trim_blanks(text.substr(colon + 1));
    if (equals_ascii_nocase(name, "content-disposition") && !have_disposition) {
      have_disposition = true;
      info.name = lossy_utf8(find_parameter(value, "name").value_or(""));
      if (auto filename = find_parameter(value, "filename")) info.filename = lossy_utf8(*filename);
    } else if (equals_ascii_nocase(name, "content-type") && !have_type) {
      have_type = true;
      info.charset = find_parameter(value, "charset");
    }
    return {};
  };

  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view physical = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (!physical.empty() && is_blank(physical.front()) && !line.empty()) {
      line.append(" ").append(trim_blanks(physical));  // obsolete line folding
      continue;
    }
    if (auto status = take_line(line); !status) return std::unexpected(status.error());
    line.assign(physical);
  }
  if (auto status = take_line(line); !status) return std::unexpected(status.error());
  return info;
}

}  // namespace

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  const std::string_view media_type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (!equals_ascii_nocase(media_type, "multipart/form-data")) return std::nullopt;
  auto boundary = find_parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > max_boundary ||
      boundary->find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return boundary;
}

Parser::Parser(std::string_view boundary)
    : delimiter_(std::string("\r\n--").append(boundary)),
      // The body is read as if a line break came before it, so that a delimiter at its very
      // start and one after a preamble are found the same way.
      pending_("\r\n") {}

Event Parser::fail(std::string message) {
  state_ = State::failed;
  error_ = Error{std::move(message)};
  return Failure{error_};
}

// Looks for the delimiter in the bytes held back from the last piece and then in `input`.
// Data before a delimiter is handed out first; the delimiter itself on the next call.
Parser::Scan Parser::scan(std::string_view& input, std::string_view& data) {
  const std::string_view delimiter = delimiter_;
  if (!pending_.empty()) {
    const std::size_t need = delimiter.size() - pending_.size();
    const std::size_t take = std::min(need, input.size());
    if (input.substr(0, take) == delimiter.substr(pending_.size(), take)) {
      if (take < need) {
        pending_.append(input);
        input = {};
        return Scan::need_more;
      }
      input.remove_prefix(take);
      pending_.clear();
      return Scan::delimiter;
    }
    // '\r' occurs in the delimiter only at its start, so no later byte of the held-back
    // prefix can begin a delimiter: all of it is data.
    flushed_.swap(pending_);
    pending_.clear();
    data = flushed_;
    return Scan::data;
  }
  if (input.empty()) return Scan::need_more;

  std::size_t from = 0;
  for (;;) {
    const void* hit = std::memchr(input.data() + from, '\r', input.size() - from);
    if (hit == nullptr) {
      data = input;
      input = {};
      return Scan::data;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
    const std::size_t rest = input.size() - at;
    if (std::memcmp(input.data() + at, delimiter.data(), std::min(rest, delimiter.size())) == 0) {
      if (at > 0) {
        data = input.substr(0, at);
        input.remove_prefix(at);
        return Scan::data;
      }
      if (rest >= delimiter.size()) {
        input.remove_prefix(delimiter.size());
        return Scan::delimiter;
      }
      pending_.assign(input);
      input = {};
      return Scan::need_more;
    }
    from = at + 1;
  }
}

Event Parser::next(std::string_view& input) {
  for (;;) {
    switch (state_) {
      case State::failed:
        return Failure{error_};

      case State::epilogue:
        input = {};
        return NeedMore{};

      case State::preamble: {
        std::string_view ignored;
        const Scan result = scan(input, ignored);
        if (result == Scan::need_more) return NeedMore{};
        if (result == Scan::delimiter) {
          state_ = State::after_delimiter;
          boundary_line_.clear();
        }
        continue;
      }

      case State::body: {
        std::string_view data;
        const Scan result = scan(input, data);
        if (result == Scan::need_more) return NeedMore{};
        if (result == Scan::data) return PartData{data};
        state_ = State::after_delimiter;
        boundary_line_.clear();
        return PartEnd{};
      }

      case State::after_delimiter: {
        // "--" closes the body; otherwise optional blanks and CR LF open the next part.
        while (!input.empty()) {
          const char c = input.front();
          input.remove_prefix(1);
          boundary_line_.push_back(c);
          const std::size_t size = boundary_line_.size();
          if (boundary_line_.front() == '-') {
            if (size == 1) continue;
            if (c != '-') return fail("malformed multipart delimiter line");
            state_ = State::epilogue;
            return BodyComplete{};
          }
          const bool after_cr = size >= 2 && boundary_line_[size - 2] == '\r';
          if (c == '\n' && after_cr) {
            state_ = State::headers;
            header_block_ = "\r\n";
            break;
          }
          if (after_cr || !(c == '\r' || is_blank(c)) || size > max_boundary_line)
            return fail("malformed multipart delimiter line");
        }
        if (state_ == State::after_delimiter) return NeedMore{};
        continue;
      }

      case State::headers: {
        // header_block_ starts with the delimiter line's CR LF, so an empty header block and
        // a full one both end at the first CR LF CR LF.
        const std::size_t held = header_block_.size();
        const std::size_t room = max_header_block + 4 - held;
        const std::size_t take = std::min(room, input.size());
        header_block_.append(input.substr(0, take));
        const auto end = header_block_.find("\r\n\r\n", held >= 3 ? held - 3 : 0);
        if (end == std::string::npos) {
          input.remove_prefix(take);
          if (header_block_.size() >= max_header_block + 4)
            return fail("multipart part header block too large");
          return NeedMore{};
        }
        input.remove_prefix(end + 4 - held);
        const std::string_view block =
            end == 0 ? std::string_view() : std::string_view(header_block_).substr(2, end - 2);
        auto info = parse_part_headers(block);
        header_block_.clear();
        if (!info) return fail(std::move(info.error().message));
        state_ = State::body;
        pending_.clear();
        return PartBegin{std::move(*info)};
      }
    }
  }
}

Status Parser::finish() {
  switch (state_) {
    case State::epilogue:
      return {};
    case State::failed:
      return std::unexpected(error_);
    case State::body:
      return fennimo::fail("multipart body ended inside a part");
    default:
      return fennimo::fail("multipart body ended before its closing delimiter");
  }
}

}  // namespace fennimo::server::multipart
