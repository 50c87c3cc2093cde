#include "store/upload_part.hpp"

#include "base/sha256.hpp"

namespace fennimo::store {

std::string fit_file_name(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

std::string stored_file_name(std::string name) {
  if (name.size() <= file_name_limit) return name;
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  if (extension.size() >= file_name_limit) return fit_file_name(std::move(name));
  name.resize(dot == std::string::npos ? name.size() : dot);
  return fit_file_name(std::move(name), file_name_limit - extension.size()) + extension;
}

std::string placed_name(std::string_view staged_name) {
  if (staged_name.size() < kind_prefix_size) return std::string(staged_name);
  if (staged_name.size() > kind_prefix_size &&
      (static_cast<unsigned char>(staged_name[kind_prefix_size]) & 0xC0) == 0x80)
    return std::string(staged_name);
  return std::string(staged_name.substr(kind_prefix_size));
}

std::string staged_file_name(std::string_view set_id, std::string_view staged_name) {
  std::string name = sha256_hex(set_id);
  name += '_';
  name += staged_name;
  return fit_file_name(std::move(name));
}

}  // namespace fennimo::store
