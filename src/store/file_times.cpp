#include "store/file_times.hpp"

#include "base/log.hpp"
#include "store/file_date.hpp"

namespace fennimo::store {
namespace {

constexpr std::uint64_t intervals_per_second = 10'000'000;
constexpr std::uint64_t intervals_from_1601_to_1970 = 116'444'736'000'000'000;

// Why the file does not hold the time just written, or none when it does. A file system may
// keep another time without an error: ext4 clamps times beyond the year 2446, and FAT keeps
// them in steps of two seconds, rounding down, which is as close as such a volume comes.
std::optional<std::string> time_not_kept(const std::filesystem::path& path, std::uint64_t seconds) {
  const auto kept = platform::modification_seconds(path);
  if (!kept) return kept.error().message;
  const auto shortfall = static_cast<std::int64_t>(seconds) - *kept;
  if (shortfall == 0 || shortfall == 1) return std::nullopt;
  return fmt::format("文件系统保存的时间为 {}，而不是 {}", *kept, seconds);
}

// One file, all attempts; true when its time is set.
bool set_one_file_time(const std::filesystem::path& path, std::uint64_t seconds,
                       std::uint64_t file_time, const platform::FileTimeCalls& calls) {
  const std::string shown = path.string();
  log::debug(log::target::server, "set_file_times: path=\"{}\"", shown);
  log::debug(log::target::server, "Windows SetFileTime 开始: path=\"{}\", target_time={}", shown,
             seconds);

  Error last_error;
  bool last_failed_at_open = true;
  for (int attempt = 1; attempt <= file_time_attempts; ++attempt) {
    auto fd = calls.open(path);
    if (!fd) {
      last_error = std::move(fd.error());
      last_failed_at_open = true;
      log::debug(log::target::server, "Windows CreateFileW 失败(第{}/{}次): path=\"{}\", err={}",
                 attempt, file_time_attempts, shown, os_error_text(last_error));
    } else {
      log::debug(log::target::server, "Windows CreateFileW 成功(第{}/{}次): path=\"{}\"", attempt,
                 file_time_attempts, shown);
      auto set = calls.set_time(*fd, static_cast<std::int64_t>(seconds));
      auto closed = calls.close(*fd);
      if (set) {
        log::debug(log::target::server,
                   "Windows SetFileTime 成功: path=\"{}\", creation_time=修改时间={}", shown,
                   file_time);
        // Writing the same time again would meet the same limit, so this is not retried.
        if (const auto why = time_not_kept(path, seconds)) {
          log::warn(log::target::server, "设置文件时间失败（不影响上传）: path={}, err={}", shown,
                    *why);
          return false;
        }
        log::debug(log::target::server, "文件时间设置成功: {}", shown);
        return true;
      }
      // The error that remains after the close: the close's own when it failed as well.
      last_error = closed ? std::move(set.error()) : std::move(closed.error());
      last_failed_at_open = false;
      log::debug(log::target::server,
                 "Windows SetFileTime 失败(第{}/{}次): path=\"{}\", err={}, close_handle={}",
                 attempt, file_time_attempts, shown, os_error_text(last_error),
                 closed ? "ok" : "fail");
    }
    if (attempt < file_time_attempts) calls.sleep(file_time_retry_pause);
  }

  if (last_failed_at_open)
    log::warn(log::target::server,
              "Windows CreateFileW 全部 {} 次重试失败: path=\"{}\", last_err={}",
              file_time_attempts, shown, last_error.message);
  else
    log::warn(log::target::server,
              "Windows SetFileTime 全部 {} 次重试失败: path=\"{}\", last_err={}",
              file_time_attempts, shown, last_error.message);
  log::warn(log::target::server, "设置文件时间失败（不影响上传）: path={}, err={}", shown,
            last_error.message);
  return false;
}

}  // namespace

std::optional<std::uint64_t> file_time_from_seconds(std::uint64_t unix_seconds) {
  if (unix_seconds > max_file_time_seconds) return std::nullopt;
  return unix_seconds * intervals_per_second + intervals_from_1601_to_1970;
}

void set_file_times(std::string_view set_id, const std::optional<std::string>& file_date,
                    const std::vector<std::filesystem::path>& paths,
                    const platform::FileTimeCalls& calls) {
  if (!file_date) {
    log::debug(log::target::server, "无 file_date，跳过设置文件时间: id={}", set_id);
    return;
  }
  const auto seconds = parse_unsigned_seconds(*file_date);
  if (!seconds) {
    log::debug(log::target::server, "file_date 解析失败，跳过设置文件时间: id={}, file_date={}",
               set_id, *file_date);
    return;
  }
  log::debug(log::target::server, "开始设置文件时间: id={}, file_date={} ({}), moved_files={}",
             set_id, *seconds, *file_date, paths.size());

  int succeeded = 0;
  int failed = 0;
  if (const auto file_time = file_time_from_seconds(*seconds)) {
    for (const auto& path : paths) {
      if (set_one_file_time(path, *seconds, *file_time, calls))
        ++succeeded;
      else
        ++failed;
    }
  } else {
    log::warn(log::target::server,
              "file_date 超出可设置的文件时间范围，不设置文件时间: id={}, file_date={}", set_id,
              *file_date);
    failed = static_cast<int>(paths.size());
  }
  log::info(log::target::server, "文件时间设置完成: id={}, 成功={}, 失败={}", set_id, succeeded,
            failed);
}

}  // namespace fennimo::store
