#pragma once

// Row-by-row writes grouped into transactions. Each statement that commits on its own pays one
// disk sync; a transaction of many pays one for all. The outcome of every row stays what it
// would have been on its own: a row that fails is reported and the others still land, and a
// batch whose transaction cannot be completed is written again row by row.

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {

inline constexpr std::size_t write_batch_size = 1000;

// Runs `write(item)` for every item, inside one transaction, and then calls
// `report(item, status)` once per item in order, after the outcome is final (committed, or
// failed for good). `write` must leave its statement reset for the next item.
template <typename Item, typename Write, typename Report>
void write_batch(sqlite3* db, std::span<const Item> items, Write&& write, Report&& report) {
  if (items.empty()) return;
  if (auto batch = Transaction::begin(db)) {
    std::vector<Status> outcomes;
    outcomes.reserve(items.size());
    bool lost = false;
    for (const Item& item : items) {
      outcomes.push_back(write(item));
      // A failed statement can take the whole transaction down with it, and the rows before it.
      if (!outcomes.back() && !in_transaction(db)) {
        lost = true;
        break;
      }
    }
    if (!lost && batch->commit()) {
      for (std::size_t i = 0; i < items.size(); ++i) report(items[i], outcomes[i]);
      return;
    }
  }  // what is left of a batch that did not commit is rolled back here, before the rows run alone
  for (const Item& item : items) report(item, write(item));
}

// Collects items up to the batch size and writes each full batch; `flush` writes the rest.
template <typename Item, typename Write, typename Report>
class BatchWriter {
 public:
  BatchWriter(sqlite3* db, Write write, Report report)
      : db_(db), write_(std::move(write)), report_(std::move(report)) {
    pending_.reserve(write_batch_size);
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // True when this item completed a batch and the batch was written.
  bool add(Item item) {
    pending_.push_back(std::move(item));
    return pending_.size() >= write_batch_size && flush();
  }

  // True when there was anything to write.
  bool flush() {
    if (pending_.empty()) return false;
    write_batch<Item>(db_, std::span<const Item>(pending_), write_, report_);
    pending_.clear();
    return true;
  }

 private:
  sqlite3* db_;
  Write write_;
  Report report_;
  std::vector<Item> pending_;
};

}  // namespace fennimo::store
