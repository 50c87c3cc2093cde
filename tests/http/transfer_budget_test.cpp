// The transfer budget: what it grants, to whom first, and what going back does.

#include "http/transfer_budget.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace fennimo::http {
namespace {

namespace asio = boost::asio;

// Transfers asking the budget on one I/O thread, each keeping what it was granted until the
// test lets it go.
class Takers {
 public:
  // Takers keeps a reference to the budget, so the budget must outlive it.
  explicit Takers(TransferBudget& budget) : budget_(budget) {}

  void ask(std::string name, std::size_t bytes) {
    // Each request runs as a coroutine on the private io_context. poll() runs it until it holds
    // its grant or is suspended waiting.
    asio::co_spawn(
        io_,
        [this, name = std::move(name), bytes]() -> asio::awaitable<void> {
          // This suspends while the budget cannot grant and resumes once a release lets the
          // request through.
          BudgetGrant grant = co_await budget_.take(bytes);
          granted_.push_back(name);
          // Moving the grant into held_ keeps its bytes counted until let_go erases the entry.
          held_.emplace_back(name, std::move(grant));
        },
        asio::detached);
    io_.poll();
  }
  void let_go(const std::string& name) {
    // Erasing destroys the BudgetGrant, which gives its bytes back; poll then runs any waiter that
    // resumed.
    std::erase_if(held_, [&](const auto& entry) { return entry.first == name; });
    io_.poll();
  }
  const std::vector<std::string>& granted() {
    // Polling first records waiters that were resumed by releases made outside Takers, such as
    // keep() or reset() on a grant the test holds.
    io_.poll();
    return granted_;
  }

 private:
  TransferBudget& budget_;
  asio::io_context io_;
  // Without the work guard, the io_context would stop once it ran out of work, and later polls
  // would run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> keep_polling_{io_.get_executor()};
  std::vector<std::string> granted_;
  // This is declared after io_, so the held grants are destroyed before the io_context.
  std::vector<std::pair<std::string, BudgetGrant>> held_;
};

using Names = std::vector<std::string>;

TEST(TransferBudget, WaitersAreGrantedInTheOrderTheyAskedAndNobodyOvertakes) {
  TransferBudget budget(10);
  Takers takers(budget);
  takers.ask("a", 6);
  takers.ask("b", 6);  // waits for a
  // 6 + 1 = 7 would fit under 10, but c queues behind b.
  takers.ask("c", 1);  // would fit, but b asked first
  EXPECT_EQ(takers.granted(), Names{"a"});
  // try_take refuses while anyone is waiting, even when the bytes are free.
  EXPECT_FALSE(budget.try_take(1)) << "an immediate grant would pass the ones waiting";
  EXPECT_EQ(budget.in_use(), 6u);

  takers.let_go("a");
  // Releasing a's 6 lets b's 6 in and then c's 1, so 7 bytes are in use.
  EXPECT_EQ(takers.granted(), (Names{"a", "b", "c"}));
  EXPECT_EQ(budget.in_use(), 7u);
  takers.let_go("b");
  takers.let_go("c");
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.try_take(10));
}

TEST(TransferBudget, MoreThanTheWholeBudgetIsGrantedOnlyWhenNothingElseIsHeld) {
  TransferBudget budget(10);
  Takers takers(budget);
  takers.ask("small", 1);
  // 25 exceeds the capacity of 10, so huge waits until nothing is held and is then granted alone.
  takers.ask("huge", 25);
  EXPECT_EQ(takers.granted(), Names{"small"});
  takers.let_go("small");
  EXPECT_EQ(takers.granted(), (Names{"small", "huge"}));
  EXPECT_EQ(budget.in_use(), 25u);
  // With 25 held, even a 1-byte request waits.
  takers.ask("after", 1);
  EXPECT_EQ(takers.granted(), (Names{"small", "huge"}));
  takers.let_go("huge");
  EXPECT_EQ(takers.granted(), (Names{"small", "huge", "after"}));
}

TEST(TransferBudget, KeepingLessGivesTheRestBackToTheNextInLine) {
  TransferBudget budget(10);
  Takers takers(budget);
  // A non-blocking grant of all 10 bytes leaves no room for next.
  std::optional<BudgetGrant> estimate = budget.try_take(10);
  ASSERT_TRUE(estimate);
  takers.ask("next", 4);
  EXPECT_EQ(takers.granted(), Names{});
  // Keeping 7 returns 3 bytes, but 7 + 4 = 11 still exceeds 10.
  estimate->keep(7);
  EXPECT_EQ(takers.granted(), Names{});
  // Keeping 6 returns 1 more byte, and 6 + 4 = 10 fits, so next is granted.
  estimate->keep(6);
  EXPECT_EQ(takers.granted(), Names{"next"});
  EXPECT_EQ(estimate->bytes(), 6u);
  EXPECT_EQ(budget.in_use(), 10u);
  estimate.reset();
  // Dropping the estimate returns its 6 bytes, which leaves next's 4 in use.
  EXPECT_EQ(budget.in_use(), 4u);
}

TEST(TransferBudget, TheConnectionCapLeavesWaitingConnectionsNoMoreThanTheBudget) {
  // 4096 waiting connections fit in 64 MiB, which is 16384 bytes each. A budget smaller than one
  // waiting connection still allows one.
  EXPECT_EQ(connections_within(std::size_t{64} * 1024 * 1024), 4096u);
  EXPECT_EQ(connections_within(waiting_connection_bytes - 1), 1u);
}

}  // namespace
}  // namespace fennimo::http
