#pragma once

// The file extensions of the media a backup folder keeps, compared lower-cased. The upload accepts
// an image or a video; a rebuild makes records of exactly those, so that every upload it finds on
// disk is counted and recorded again.

#include <algorithm>
#include <array>
#include <string_view>

namespace fennimo::store {

inline constexpr std::array<std::string_view, 10> image_extensions{
    "jpg", "png", "gif", "bmp", "tif", "heic", "heif", "jpeg", "webp", "tiff"};
inline constexpr std::array<std::string_view, 7> video_extensions{"mov", "mp4", "m4v", "avi",
                                                                  "mkv", "3gp", "hevc"};
// The extensions a thumbnail in `compressed` may carry.
inline constexpr std::array<std::string_view, 5> thumbnail_extensions{"jpg", "png", "gif", "jpeg",
                                                                      "webp"};

template <std::size_t N>
constexpr bool is_listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  return std::ranges::find(list, lowered) != list.end();
}

constexpr bool is_image_extension(std::string_view lowered) {
  return is_listed(image_extensions, lowered);
}
constexpr bool is_video_extension(std::string_view lowered) {
  return is_listed(video_extensions, lowered);
}
constexpr bool is_thumbnail_extension(std::string_view lowered) {
  return is_listed(thumbnail_extensions, lowered);
}
// The longest extension an upload may carry, with its dot: stems are cut for it, so that every
// part of a set keeps one stem whatever its own extension.
inline constexpr std::size_t longest_media_extension = [] {
  std::size_t longest = 0;
  for (const auto extension : image_extensions) longest = std::max(longest, extension.size());
  for (const auto extension : video_extensions) longest = std::max(longest, extension.size());
  return longest + 1;
}();

// What an upload may send: an image or a video.
constexpr bool is_media_extension(std::string_view lowered) {
  return is_image_extension(lowered) || is_video_extension(lowered);
}

}  // namespace fennimo::store
