/*
 * Checks the SQLite wrapper on in-memory databases. Transactions and savepoints undo their work
 * when they go out of scope unfinished, errors carry the database's text, and cached statements
 * come back ready for use.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>

namespace desktop::sql {
namespace {

// count(*) without grouping yields one row even for an empty table, so the step must return true.
int count(Db& db) {
  auto st = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(*st->step());
  return static_cast<int>(st->i64(0));
}

TEST(Sqlite, TransactionAndSavepoint) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x TEXT, b BLOB)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    // The pointer is not null although the length is 0; SQLite stores a null blob pointer as NULL.
    ASSERT_TRUE(db->prepare("INSERT INTO t VALUES (?1, ?2)")->bind(1, "a").bind_blob(2, "", 0).run());
    {
      auto sp = Savepoint::begin(*db, "one_path");
      ASSERT_TRUE(db->prepare("INSERT INTO t VALUES ('b', NULL)")->run());
      // dropped without release: rolled back
    }
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(*db), 1);
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->prepare("INSERT INTO t VALUES ('c', NULL)")->run());
  }  // not committed
  EXPECT_EQ(count(*db), 1);

  auto st = db->prepare("SELECT x, b, typeof(b) FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "a");
  EXPECT_TRUE(st->blob(1).empty());
  EXPECT_EQ(st->text(2), "blob");  // empty blob stays a blob
}

TEST(Sqlite, ErrorsAreTheDatabaseMessage) {
  auto db = Db::open_memory();
  auto st = db->prepare("SELECT * FROM missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no such table: missing");
}

TEST(Sqlite, CachedStatementsAreReset) {
  auto db = Db::open_memory();
  auto a = db->cached("SELECT ?1");
  ASSERT_TRUE(a);
  (*a)->bind(1, 5);
  ASSERT_TRUE(*(*a)->step());
  auto b = db->cached("SELECT ?1");
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE(*(*b)->step());
  // Resetting a statement in SQLite keeps its bindings, so the 5 must have been cleared
  // separately.
  EXPECT_TRUE((*b)->is_null(0));
}

}  // namespace
}  // namespace desktop::sql
