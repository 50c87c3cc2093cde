/*
 * Tests write_batch, which runs a write for each row of a batch that commits together, reports
 * each row's outcome through a callback and, when the commit fails, writes the rows again one by
 * one.
 */
#include "store/batched_writes.hpp"

#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "store/database.hpp"

namespace fennimo::store {
namespace {

using testing::query;
using testing::Row;

// One reported row: its id and whether its write succeeded.
struct Outcome {
  int value;
  bool ok;
  bool operator==(const Outcome&) const = default;
};

class WriteBatch : public ::testing::Test {
 protected:
  // The child's foreign key is deferred, so a row that points at a missing parent inserts fine and
  // fails only when the batch commits.
  void SetUp() override {
    auto opened = open_connection(folder_.db());
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    ASSERT_TRUE(exec(db_.get(),
                     "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                     "INSERT INTO parent VALUES (1);"
                     "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES "
                     "parent (id) DEFERRABLE INITIALLY DEFERRED)"));
    auto statement = prepare(db_.get(), "INSERT INTO child (id, parent) VALUES (?1, ?2)");
    ASSERT_TRUE(statement);
    insert_ = std::move(*statement);
  }

  // Rows are (id, parent); parent 2 does not exist, which only the commit notices.
  std::vector<Outcome> write(const std::vector<std::pair<int, int>>& rows) {
    std::vector<Outcome> outcomes;
    write_batch<std::pair<int, int>>(
        db_.get(), std::span(rows),
        [&](const std::pair<int, int>& row) -> Status {
          return run_again(insert_.get(), row.first, row.second);
        },
        [&](const std::pair<int, int>& row, const Status& s) {
          outcomes.push_back({row.first, s.has_value()});
        });
    return outcomes;
  }

  testing::BackupFolder folder_;
  Connection db_;
  Statement insert_;
};

TEST_F(WriteBatch, FailingRowIsReportedAndTheOthersCommit) {
  EXPECT_EQ(write({{1, 1}, {2, 1}}), (std::vector<Outcome>{{1, true}, {2, true}}));
  // Id 2 already exists, so its insert fails at once; only that row is reported false, and rows 3
  // and 4 still commit.
  EXPECT_EQ(write({{3, 1}, {2, 1}, {4, 1}}),
            (std::vector<Outcome>{{3, true}, {2, false}, {4, true}}));
  EXPECT_EQ(query(folder_.db(), "SELECT id FROM child ORDER BY id"),
            (std::vector<Row>{{"1"}, {"2"}, {"3"}, {"4"}}));
}

TEST_F(WriteBatch, FailedCommitIsRetriedRowByRow) {
  EXPECT_EQ(write({{1, 1}, {2, 2}, {3, 1}}),
            (std::vector<Outcome>{{1, true}, {2, false}, {3, true}}));
  EXPECT_EQ(query(folder_.db(), "SELECT id FROM child ORDER BY id"),
            (std::vector<Row>{{"1"}, {"3"}}));
  // Autocommit is back on, so the failed batch left no transaction open.
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
}

}  // namespace
}  // namespace fennimo::store
