#include "server/download_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "server/download_names.hpp"

namespace fennimo::server {

using http::FileBody;
using http::json_reply;
using http::Reply;

namespace {

constexpr double bytes_per_mb = 1024.0 * 1024.0;

// Opens what the candidate's stat found to be a regular file. The descriptor stays
// non-blocking, which a regular file ignores: should a FIFO take the file's place after the stat,
// neither the open nor a read waits for a writer on a pool thread.
platform::UniqueFd open_for_reading(const std::filesystem::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

Reply file_not_found() {
  return json_reply(404, {{"error", "File not found"}});
}

}  // namespace

Reply stream_download(const std::filesystem::path& base,
                      const std::optional<std::string>& month_folder, std::string_view requested,
                      Counter& bytes_downloaded) {
  const std::string name = last_path_component(requested);

  std::vector<std::filesystem::path> candidates;
  if (is_plain_name(name)) {
    // The month folder comes from the database; it too must stay one level inside the base.
    if (month_folder && is_plain_name(*month_folder))
      candidates.push_back(base / *month_folder / name);
    candidates.push_back(base / name);
  }

  for (const auto& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    bytes_downloaded.fetch_add(size);
    // Regular files only: a directory, a FIFO or a device is never served, its size counted.
    if (!S_ISREG(info.st_mode)) continue;
    auto file = open_for_reading(candidate);
    if (!file) continue;
    log::info(log::target::server, "下载(流式): {} ({:.1f} MB)", name,
              static_cast<double>(size) / bytes_per_mb);
    return Reply{200,
                 {{"content-type", "application/octet-stream"},
                  {"content-disposition", attachment_disposition(name)}},
                 FileBody{std::move(file)}};
  }

  log::warn(log::target::server, "下载文件不存在: {}", name);
  return file_not_found();
}

}  // namespace fennimo::server
