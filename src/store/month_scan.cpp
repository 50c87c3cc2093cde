#include "store/month_scan.hpp"

namespace fennimo::store {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string name_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2, low = 0xA0;
    } else if (lead == 0xED) {
      need = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      need = 2;
    } else if (lead == 0xF0) {
      need = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    } else if (lead == 0xF4) {
      need = 3, high = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const unsigned char c = s[j];
      const unsigned char lo = got == 0 ? low : 0x80;
      const unsigned char hi = got == 0 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++got;
    }
    if (need > 0 && got == need)
      out.append(bytes.substr(i, j - i));
    else
      out.append(replacement_character);
    i = j;
  }
  return out;
}

bool is_junk_file(std::string_view name) {
  return name.starts_with("._") || equals_ascii_nocase(name, "desktop.ini") ||
         equals_ascii_nocase(name, "thumbs.db");
}

NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return {true, name.substr(0, dot), name.substr(dot + 1)};
}

std::string extension_key(std::string_view extension) {
  constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";
  std::string key;
  key.reserve(extension.size());
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c + 32));
    } else if (extension.substr(i, kelvin_sign.size()) == kelvin_sign) {
      key.push_back('k');
      i += kelvin_sign.size() - 1;
    } else {
      key.push_back(c);
    }
  }
  return key;
}

void for_each_month_file(const std::filesystem::path& root, const MonthFileVisitor& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator months(root, ec);
  if (ec) return;
  for (const fs::directory_iterator end; months != end; months.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!months->is_directory(entry_ec) || entry_ec) continue;
    const std::string month = name_text(months->path().filename().native());

    std::error_code list_ec;
    fs::directory_iterator files(months->path(), list_ec);
    if (list_ec) continue;
    for (; files != end; files.increment(list_ec)) {
      if (list_ec) break;
      const std::string name = name_text(files->path().filename().native());
      if (is_junk_file(name)) continue;
      std::error_code file_ec;
      if (!files->is_regular_file(file_ec) || file_ec) continue;
      visit(month, name);
    }
  }
}

}  // namespace fennimo::store
