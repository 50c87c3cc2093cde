#include <algorithm>
#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commit_fixture.hpp"
#include "store/set_commit.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

using commit_testing::CommitFixture;

using ConcurrentCommits = CommitFixture;

// Parts of the same set arrive on different threads at once; only the lock keeps two of them
// from both finding the set complete.
TEST_F(ConcurrentCommits, EverySetIsRecordedExactlyOnce) {
  constexpr int sets = 48;
  constexpr int threads = 6;  // two sets' parts per round
  std::vector<UploadPart> parts;
  for (int s = 0; s < sets; ++s)
    for (const auto kind : {PartKind::img, PartKind::vid, PartKind::cmp})
      parts.push_back(part("set" + std::to_string(s), kind, "3", "1700000000"));
  std::mt19937 shuffle_seed(20240501);
  for (std::size_t round = 0; round < parts.size(); round += threads)
    std::shuffle(parts.begin() + static_cast<std::ptrdiff_t>(round),
                 parts.begin() + static_cast<std::ptrdiff_t>(round + threads), shuffle_seed);
  for (const auto& p : parts) stage_file(p);

  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  const auto& real = platform::system_calls().file_time;
  calls_.file_time = real;
  calls_.file_time.open = [&](const std::filesystem::path& path) {
    const int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Long enough for an unserialised commit of the round's other set to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return real.open(path);
  };
  calls_.file_time.close = [&](int fd) {
    --inside;
    return real.close(fd);
  };

  fennimo::testing::LogCapture capture;
  // Each round hands over the parts of two sets, all at the same moment.
  std::atomic<int> failures{0};
  std::barrier round_start(threads);
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < parts.size(); i += threads) {
        round_start.arrive_and_wait();
        if (!hand_over(parts[i])) ++failures;
      }
    });
  workers.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(files_rows().size(), static_cast<std::size_t>(sets));
  EXPECT_TRUE(staging_rows().empty());
  EXPECT_TRUE(staging_files().empty());
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
  for (int s = 0; s < sets; ++s) {
    const std::string id = "set" + std::to_string(s);
    EXPECT_EQ(capture.count("齐套落表完成: id=" + id + ", subdir=2023-11"), 1u) << id;
    for (const auto kind : {PartKind::img, PartKind::vid, PartKind::cmp})
      EXPECT_EQ(fennimo::testing::read_file(placed(kind, id, "2023-11")), content(id, kind));
  }
}

}  // namespace
}  // namespace fennimo::store
