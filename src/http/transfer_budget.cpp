/*
 * Keeps the shared budget's count under a mutex, along with a first-come queue of waiters.
 * try_take grants at once only when nobody is queued. take queues a Waiter, and grant_waiters
 * counts its bytes and posts a handler that cancels its timer on the waiter's own executor.
 * BudgetGrant returns its bytes through give_back, which grants queued waiters in order.
 */
#include "http/transfer_budget.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;

BudgetGrant::BudgetGrant(BudgetGrant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetGrant& BudgetGrant::operator=(BudgetGrant&& other) noexcept {
  if (this != &other) {
    // What this grant held goes back before it adopts the other's bytes.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BudgetGrant::keep(std::size_t bytes) noexcept {
  // keep only shrinks a grant: holding 1 MiB and keeping 256 KiB gives back 768 KiB.
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

TransferBudget::TransferBudget(std::size_t total_bytes)
    : total_(total_bytes),
      replies_(std::unique_ptr<TransferBudget>(new TransferBudget(total_bytes / 2, ForReplies{}))) {
}

std::size_t TransferBudget::in_use() {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::optional<BudgetGrant> TransferBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Anyone already queued blocks an immediate grant even when the bytes would fit, keeping the
  // order.
  if (!waiters_.empty() || !fits(bytes)) return std::nullopt;
  in_use_ += bytes;
  return BudgetGrant(*this, bytes);
}

asio::awaitable<BudgetGrant> TransferBudget::take(std::size_t bytes) {
  if (auto grant = try_take(bytes)) co_return std::move(*grant);
  const auto io = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(io, bytes);
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    // What was given back since try_take found too little.
    grant_waiters();
  }
  // The grant runs on this thread, so it cannot come between the look and the wait.
  while (!waiter->granted) {
    boost::system::error_code ignored;
    co_await waiter->wake.async_wait(on_error(ignored));
  }
  // grant_waiters already counted these bytes, so the grant only takes ownership of them.
  co_return BudgetGrant(*this, bytes);
}

void TransferBudget::give_back(std::size_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  in_use_ -= bytes;
  grant_waiters();
}

void TransferBudget::grant_waiters() noexcept {
  // The first waiter that does not fit holds back every later one, smaller requests included.
  while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
    const auto& waiter = waiters_.front();
    try {
      asio::post(waiter->wake.get_executor(), [waiter] {
        waiter->granted = true;
        waiter->wake.cancel();
      });
    } catch (...) {
      // No memory even for the wake-up: the waiter stays first in line, and the next bytes
      // given back try again.
      return;
    }
    // Counted at posting, before the waiter wakes, so a concurrent try_take cannot take the same
    // bytes.
    in_use_ += waiter->bytes;
    waiters_.pop_front();
  }
}

std::size_t connections_within(std::size_t budget_bytes) {
  // 64 MiB / 16 KiB gives 4096; a budget under 16 KiB still allows one connection.
  return std::max<std::size_t>(1, budget_bytes / waiting_connection_bytes);
}

}  // namespace fennimo::http
