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

// Regular files only: a directory, a FIFO (whose open would wait for a writer) or a device
// never opens as a file to download.
platform::UniqueFd open_regular_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return {};
  return fd;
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
    auto file = open_regular_file(candidate);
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
