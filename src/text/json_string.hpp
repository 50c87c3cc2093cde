#pragma once

// JSON string values written straight into a growing text, for replies too large to build as a
// document first. The bytes are those of the document writer of json_text: only the quotation
// mark, the backslash and U+0000..U+001F escaped (the latter as \b \t \n \f \r or lower-case
// \u00xx), everything else as it stands, and each ill-formed UTF-8 sequence as U+FFFD.

#include <string>
#include <string_view>

namespace fennimo::text {

// Appends text as one quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace fennimo::text
