#pragma once

// Text form fields decoded the way browsers label them: WHATWG encoding labels, a byte-order
// mark ahead of any label, U+FFFD for every malformed sequence, UTF-8 by default.

#include <optional>
#include <string>
#include <string_view>

namespace fennimo::text {

// The WHATWG name of the encoding that `label` denotes ("latin1" -> "windows-1252",
// "gb2312" -> "GBK"); none for a label that names no encoding. Surrounding ASCII white space
// and letter case do not matter.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` as UTF-8 text. A leading UTF-8, UTF-16LE or UTF-16BE byte-order mark decides the
// encoding and is dropped; otherwise the label's encoding, UTF-8 when there is no label or it
// names none.
[[nodiscard]] std::string decode_text(std::string_view bytes,
                                      std::optional<std::string_view> charset_label);

}  // namespace fennimo::text
