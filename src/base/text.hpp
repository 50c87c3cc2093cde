#pragma once

#include <string>
#include <string_view>

namespace fennimo {

// The full Unicode lower-case mapping, locale-independent: one character may become several,
// and KELVIN SIGN becomes 'k'. Ill-formed UTF-8 in `text` comes out as U+FFFD.
[[nodiscard]] std::string lower_case(std::string_view text);

}  // namespace fennimo
