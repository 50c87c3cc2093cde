#pragma once

// From the name in a download URL to the file it may name and the name the reply gives it.

#include <string>
#include <string_view>

namespace fennimo::server {

// The text after the last "/" or "\"; all of it when it has neither, "" when it ends in one.
std::string last_path_component(std::string_view text);

// True when `name` can only mean an entry directly inside a folder: not empty, "." or "..",
// no separator or NUL, and no drive-letter prefix such as "C:".
bool is_plain_name(std::string_view name);

// The content-disposition value for `name`. The quotation mark, U+0000..U+001F and U+007F
// cannot stand in a quoted header value; they are written as "%" and two upper-case hex digits.
std::string attachment_disposition(std::string_view name);

}  // namespace fennimo::server
