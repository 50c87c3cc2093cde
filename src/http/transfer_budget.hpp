#pragma once

// The memory that all transfers of a server share: body pieces, download pieces and large reply
// texts are counted against one budget while they are held, so the server's memory stays
// bounded whatever the number of connections. A transfer that cannot get its share waits for it,
// asynchronously and in turn (first come, first served), holding nothing meanwhile.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fennimo::http {

class TransferBudget;

// Bytes of the budget, counted as held until the grant goes (or is released).
class BudgetGrant {
 public:
  BudgetGrant() = default;
  BudgetGrant(BudgetGrant&& other) noexcept;
  BudgetGrant& operator=(BudgetGrant&& other) noexcept;
  ~BudgetGrant() { release(); }

  std::size_t bytes() const { return bytes_; }
  // Gives back what is held beyond `bytes`.
  void keep(std::size_t bytes) noexcept;
  void release() noexcept { keep(0); }

 private:
  friend class TransferBudget;
  BudgetGrant(TransferBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}

  TransferBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class TransferBudget {
 public:
  explicit TransferBudget(std::size_t total_bytes);
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

  std::size_t total() const { return total_; }
  std::size_t in_use();

  // The bytes at once, when they are free and nobody waits for the budget.
  std::optional<BudgetGrant> try_take(std::size_t bytes);
  // The bytes once they are free and every transfer that asked before has had its share. More
  // than the whole budget is granted when nothing else is held.
  boost::asio::awaitable<BudgetGrant> take(std::size_t bytes);

  // The share of the budget that reply texts may hold together: half of it. A reply's text is
  // counted here and in the budget itself; a listing that its peer never reads holds its share
  // until the connection times out, and the transfers keep the other half meanwhile.
  TransferBudget& replies() { return *replies_; }

 private:
  struct ForReplies {};
  TransferBudget(std::size_t total_bytes, ForReplies) : total_(total_bytes) {}

  friend class BudgetGrant;
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& io, std::size_t wanted)
        : wake(io, boost::asio::steady_timer::time_point::max()), bytes(wanted) {}
    // Touched on the waiter's own thread only: the grant is posted there.
    boost::asio::steady_timer wake;
    std::size_t bytes;
    bool granted = false;
  };

  // An oversized grant leaves more in use than the total: nothing else fits beside it.
  bool fits(std::size_t bytes) const {
    return in_use_ == 0 || (in_use_ <= total_ && bytes <= total_ - in_use_);
  }
  void give_back(std::size_t bytes) noexcept;
  void grant_waiters() noexcept;  // with mutex_ held

  const std::size_t total_;
  std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::unique_ptr<TransferBudget> replies_;  // none in the replies' own share
};

// How long a transfer keeps its pieces while its peer sends or takes nothing: a peer that moves
// at all does so within this; one quiet for longer gives its pieces back until it moves again.
inline constexpr std::chrono::milliseconds quiet_peer_grace{100};

// What a connection costs while it waits on its peer, holding none of the budget (a stalled
// upload inside its body measured most: its coroutine frames, parser, header buffer, the small
// read that waits for the next bytes, and the upload's own state).
inline constexpr std::size_t waiting_connection_bytes = std::size_t{16} * 1024;

// The connections whose waiting state together costs no more than the budget itself, so that
// the server's memory stays within about twice the budget.
std::size_t connections_within(std::size_t budget_bytes);

}  // namespace fennimo::http
