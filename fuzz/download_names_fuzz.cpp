// A requested download name after percent-decoding, as any peer may send it.
// Checked: the reduced name is the text after the last separator and holds none; a name taken as
// plain never climbs out of its folder; the content-disposition value is one quoted header
// value without control characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/download_names.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fennimo::server;
  const std::string_view requested(reinterpret_cast<const char*>(data), size);

  const std::string name = last_path_component(requested);
  check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  check(requested.ends_with(name));
  check(name.size() == requested.size() || requested[requested.size() - name.size() - 1] == '/' ||
        requested[requested.size() - name.size() - 1] == '\\');

  if (is_plain_name(name)) {
    check(!name.empty() && name != "." && name != "..");
    check(name.find('\0') == std::string::npos);
    check(!(name.size() >= 2 && name[1] == ':' &&
            ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))));
  }

  const std::string disposition = attachment_disposition(name);
  check(disposition.starts_with("attachment; filename=\"") && disposition.ends_with("\""));
  std::size_t quotes = 0;
  for (const char c : disposition) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7F);
    if (c == '"') ++quotes;
  }
  check(quotes == 2);
  return 0;
}
