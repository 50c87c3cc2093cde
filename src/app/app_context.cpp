/*
 * Turns the compiled-in identity, the embedded files and the permission table into the shell's
 * program description. The version text is parsed first, and a bad version ends the build with its
 * error before anything else is assembled.
 */
#include "app/app_context.hpp"

#include <charconv>

#include "app/permissions.hpp"

namespace fennimo::app {

// Accepts exactly three unsigned numbers joined by dots, with nothing before or after them:
// "0.4.5" gives 0, 4 and 5. "0.4" fails at the missing dot, "0.4.5-rc" fails on the text left
// over, and "1..2.3" fails because from_chars reads no digits.
Result<shell::Version> parse_version(std::string_view text) {
  shell::Version version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return fail("invalid version: " + std::string(text));
      ++p;
    }
    // from_chars writes straight into the field the pointer table names for step i. A number too
    // large for unsigned sets ec, so it fails too.
    const auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc{} || next == p) return fail("invalid version: " + std::string(text));
    p = next;
  }
  if (p != end) return fail("invalid version: " + std::string(text));
  return version;
}

Result<shell::ProgramDescription> build_app_context(const EmbeddedFiles& files) {
  auto version = parse_version(app_version);
  if (!version) return std::unexpected(version.error());

  shell::ProgramDescription context;
  context.product_name = product_name;
  context.identifier = app_identifier;
  context.package = {std::string(product_name), *version, "you", "Fennimo (GTK+WebKit 桌面版)",
                     "fennimo-desktop"};
  context.windows.push_back({std::string(main_window_label), "index.html",
                             std::string(product_name), 1200, 820, 800, 600, true});
#ifdef FENNIMO_DEV_BUILD
  context.dev_url = dev_server_url;
#endif
  context.assets = files.assets;
  context.window_icon_png.assign(files.window_icon_png.begin(), files.window_icon_png.end());
  context.permissions = build_permission_table();
  return context;
}

}  // namespace fennimo::app
