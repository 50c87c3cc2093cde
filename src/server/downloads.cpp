#include "server/downloads.hpp"

#include "server/download_stream.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::server {

using http::Reply;

namespace {

Reply download_from(const ServerState& state, std::string_view base_dir,
                    std::string_view filename) {
  // The month folder is looked up by the name as it arrived, before it is reduced. Each step
  // reads the folder afresh, as every request does, so a folder switched in between is the one
  // the file is served from.
  auto month_folder =
      store::lookup_subdir(store::tree::database_path(current_folder(state)), filename);
  if (month_folder && month_folder->empty()) month_folder.reset();
  return stream_download(current_folder(state) / base_dir, month_folder, filename,
                         *state.bytes_downloaded);
}

}  // namespace

Reply origin_download_handler(const ServerState& state, std::string_view filename) {
  return download_from(state, store::tree::origin_dir, filename);
}

Reply compressed_download_handler(const ServerState& state, std::string_view filename) {
  return download_from(state, store::tree::compressed_dir, filename);
}

}  // namespace fennimo::server
