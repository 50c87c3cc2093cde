#pragma once

// The decoders of the WHATWG Encoding Standard for every encoding other than UTF-8, run over
// the standard's own index tables, so that a labelled text field reads as a browser reads it.

#include <optional>
#include <string>
#include <string_view>

namespace fennimo::text {

// `bytes` decoded as `encoding` (a name of the standard's label table, "UTF-8" aside), as
// UTF-8 text with U+FFFD for every error the decoder reports; none for a name it does not know.
[[nodiscard]] std::optional<std::string> decode_legacy(std::string_view bytes,
                                                       std::string_view encoding);

}  // namespace fennimo::text
