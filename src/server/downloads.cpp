#include "server/downloads.hpp"

#include "server/download_stream.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::server {

using http::Reply;

namespace {

Reply download_from(const ServerState& state, std::string_view base_dir,
                    std::string_view filename) {
  // The month folder is looked up by the name as it arrived, before it is reduced. The folder
  // is read once, so that a folder switched meanwhile never pairs one folder's record with
  // another's files.
  const auto folder = current_backup_folder(state);
  const std::filesystem::path root = folder ? folder->path() : std::filesystem::path();
  auto month_folder = folder ? folder->lookup_subdir(filename) : std::nullopt;
  if (month_folder && month_folder->empty()) month_folder.reset();
  return stream_download(root / base_dir, month_folder, filename, *state.bytes_downloaded);
}

}  // namespace

Reply origin_download_handler(const ServerState& state, std::string_view filename) {
  return download_from(state, store::tree::origin_dir, filename);
}

Reply compressed_download_handler(const ServerState& state, std::string_view filename) {
  return download_from(state, store::tree::compressed_dir, filename);
}

}  // namespace fennimo::server
