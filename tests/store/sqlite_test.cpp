/*
 * Tests the SQLite wrapper: a Transaction's rollback at the end of its scope and its commit, its
 * two lock modes against a second connection, the bind helpers that turn C++ values into statement
 * parameters, and the helpers that read one row or one integer. Each test gets a fresh backup
 * folder whose database is opened as db_ and given a table t with four untyped columns. rows()
 * reads t back by the database path rather than through db_.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "store/database.hpp"

namespace fennimo::store {
namespace {

using testing::query;
using testing::Row;

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_connection(folder_.db());
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    // Columns without a declared type have no affinity, so each value keeps the storage class it
    // was bound with; the typeof check in BindAllBindsEachKindOfValueInOrder rests on that.
    ASSERT_TRUE(exec(db_.get(), "CREATE TABLE t (a, b, c, d)"));
  }

  // ORDER BY rowid gives insert order; each value comes back as text, or nullopt for NULL.
  std::vector<Row> rows() { return query(folder_.db(), "SELECT a, b, c, d FROM t ORDER BY rowid"); }

  // A second connection to the same file, used to contend for the write lock.
  Result<Connection> second_connection() { return open_connection(folder_.db()); }

  testing::BackupFolder folder_;
  Connection db_;
};

TEST_F(Sqlite, TransactionLeftWithoutCommitRollsBack) {
  {
    auto transaction = Transaction::begin(db_.get());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(run(db_.get(), "INSERT INTO t (a) VALUES (?1)", "kept only in the transaction"));
    EXPECT_TRUE(in_transaction(db_.get()));
  }
  // Leaving the scope without commit ends the transaction and rolls it back, so the insert is
  // gone.
  EXPECT_FALSE(in_transaction(db_.get()));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Sqlite, CommittedTransactionStaysAfterItsScope) {
  {
    auto transaction = Transaction::begin(db_.get(), Transaction::Lock::immediate);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(run(db_.get(), "INSERT INTO t (a) VALUES (?1)", "x"));
    ASSERT_TRUE(transaction->commit());
    EXPECT_FALSE(in_transaction(db_.get()));
    // The next transaction on the connection is not the committed one's to roll back.
    ASSERT_TRUE(exec(db_.get(), "BEGIN"));
  }
  // The BEGIN issued after commit outlives the Transaction, so a committed Transaction must leave
  // the connection alone when destroyed.
  EXPECT_TRUE(in_transaction(db_.get()));
  ASSERT_TRUE(exec(db_.get(), "COMMIT"));
  EXPECT_EQ(rows(), (std::vector<Row>{{"x", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST_F(Sqlite, DeferredTransactionTakesNoLockBeforeItWrites) {
  auto other = second_connection();
  ASSERT_TRUE(other);
  // A zero busy timeout makes a lock conflict fail at once instead of waiting.
  ASSERT_TRUE(exec(other->get(), "PRAGMA busy_timeout = 0"));
  auto deferred = Transaction::begin(db_.get());
  ASSERT_TRUE(deferred);
  // A deferred BEGIN takes no lock until the first read or write, so the other connection still
  // gets the write lock here.
  EXPECT_TRUE(Transaction::begin(other->get(), Transaction::Lock::immediate));
}

TEST_F(Sqlite, SecondImmediateTransactionMeetsTheLockAsBusy) {
  auto other = second_connection();
  ASSERT_TRUE(other);
  ASSERT_TRUE(exec(other->get(), "PRAGMA busy_timeout = 0"));
  auto first = Transaction::begin(db_.get(), Transaction::Lock::immediate);
  ASSERT_TRUE(first);
  // An immediate BEGIN takes the write lock at once, so with the first one holding it this BEGIN
  // fails as busy.
  auto second = Transaction::begin(other->get(), Transaction::Lock::immediate);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_busy(second.error())) << second.error().message;
}

TEST_F(Sqlite, TransactionInsideATransactionFailsToBegin) {
  auto outer = Transaction::begin(db_.get());
  ASSERT_TRUE(outer);
  auto inner = Transaction::begin(db_.get());
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
  // The failed inner begin must not end the outer transaction.
  EXPECT_TRUE(in_transaction(db_.get()));
}

TEST_F(Sqlite, FailedCommitRollsBackAtTheEndOfTheScope) {
  // A deferred foreign key is checked only at COMMIT, so inserting child 7 with no parent row
  // succeeds and the commit itself fails.
  ASSERT_TRUE(exec(db_.get(),
                   "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                   "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE "
                   "INITIALLY DEFERRED)"));
  {
    auto transaction = Transaction::begin(db_.get());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(run(db_.get(), "INSERT INTO t (a) VALUES ('gone with the batch')"));
    ASSERT_TRUE(run(db_.get(), "INSERT INTO child VALUES (?1)", 7));
    EXPECT_FALSE(transaction->commit());
    // A failed commit leaves the transaction open; only the end of the scope rolls it back, taking
    // the row in t with it.
    EXPECT_TRUE(in_transaction(db_.get()));
  }
  EXPECT_FALSE(in_transaction(db_.get()));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Sqlite, BindAllBindsEachKindOfValueInOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> some = "optional";
  // A string, a filled optional, an empty optional (bound as NULL) and an int.
  ASSERT_TRUE(
      run(db_.get(), "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::string("text"), some, none, 42));
  ASSERT_TRUE(run(db_.get(), "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", "literal",
                  std::string_view("view"), std::nullopt, std::optional<int>(-1)));
  EXPECT_EQ(rows(), (std::vector<Row>{{"text", "optional", std::nullopt, "42"},
                                      {"literal", "view", std::nullopt, "-1"}}));
  // rows() shows 42 and -1 as text, but both were stored as integers.
  const auto types = query(folder_.db(), "SELECT typeof(d) FROM t ORDER BY rowid");
  EXPECT_EQ(types, (std::vector<Row>{{"integer"}, {"integer"}}));
}

TEST_F(Sqlite, BindAllStopsAtAParameterTheStatementLacks) {
  auto statement = prepare(db_.get(), "INSERT INTO t (a) VALUES (?1)");
  ASSERT_TRUE(statement);
  // The arguments bind to ?1, ?2 in order; the second finds no parameter and SQLite's range error
  // is returned.
  auto bound = bind_all(statement->get(), "a", "no second parameter");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "column index out of range");
}

TEST_F(Sqlite, RunAgainReusesTheStatementRowAfterRow) {
  auto insert = prepare(db_.get(), "INSERT INTO t (a, b) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // Each call resets the prepared statement and binds anew, so one statement inserts both rows;
  // nullopt binds NULL.
  ASSERT_TRUE(run_again(insert->get(), "first", 1));
  ASSERT_TRUE(run_again(insert->get(), "second", std::nullopt));
  EXPECT_EQ(rows(), (std::vector<Row>{{"first", "1", std::nullopt, std::nullopt},
                                      {"second", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST_F(Sqlite, QueryOneStopsOnTheFirstRow) {
  ASSERT_TRUE(exec(db_.get(), "INSERT INTO t (a) VALUES ('x'), ('y')"));
  // With 'x' excluded, 'y' is the first row; the statement comes back stepped onto it.
  auto statement = query_one(db_.get(), "SELECT a FROM t WHERE a <> ?1 ORDER BY a", "x");
  ASSERT_TRUE(statement);
  const auto text = column_text(statement->get(), 0);
  ASSERT_TRUE(text);
  // column_text yields an optional, which would be nullopt for a NULL column.
  EXPECT_EQ(*text, std::optional<std::string>("y"));
}

TEST_F(Sqlite, QueryOneWithoutARowIsAnError) {
  auto statement = query_one(db_.get(), "SELECT a FROM t");
  ASSERT_FALSE(statement);
  // An empty result is an error, not an empty value.
  EXPECT_EQ(statement.error().message, "Query returned no rows");
}

TEST_F(Sqlite, QueryOneReportsTheDatabaseFailure) {
  auto statement = query_one(db_.get(), "SELECT a FROM missing");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message, "no such table: missing");
}

TEST_F(Sqlite, QueryInt64ReadsOnlyAnInteger) {
  EXPECT_EQ(query_int64(db_.get(), "SELECT COUNT(*) FROM t"), 0);
  auto text = query_int64(db_.get(), "SELECT 'seven'");
  ASSERT_FALSE(text);
  // A text value is refused, not converted.
  EXPECT_EQ(text.error().message, "Invalid column type at index: 0, expected integer");
}

}  // namespace
}  // namespace fennimo::store
