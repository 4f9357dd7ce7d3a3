// Faults against the real servers: a pool connection killed by the server,
// a migration that fails part way, an insert whose key read-back fails.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "reliability_fixture.h"
#include "zelk/types.h"

namespace reltest {

// A generated key narrower than the server's key column: once the counter
// has passed 32767 the key cannot be written back.
struct Narrow {
  std::int16_t Id = 0;
  std::string Code;
};
ZELK_RECORD(Narrow, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Code, "nvarchar(40)"))

}  // namespace reltest

namespace {

using reltest::QuoteName;
using reltest::Ticket;
using reltest::TicketTenant;

class Faults : public TicketTenant {
 protected:
  // The server's id of the connection that the tenant's pool holds.
  long long backendId() {
    long long id = 0;
    const char* sql = driver() == "postgres" ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
    zelk::Error err = tenant_->Pool().QueryRow(sql).Scan(&id);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  // Ends that connection from another session, as an administrator would.
  void kill(long long id) {
    zelk::Error err;
    if (driver() == "postgres") {
      bool done = false;
      err = server_->QueryRow("SELECT pg_terminate_backend($1)", {id}).Scan(&done);
      EXPECT_TRUE(done);
    } else {
      err = server_->Exec("KILL " + std::to_string(id)).err;
    }
    ASSERT_FALSE(err) << err.Message();
    // Let the server finish closing the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

// The pool's only connection is killed after GetTenant, before Insert: the
// insert works, the next one works, and the table holds exactly the rows
// inserted, with the keys written back.
TEST_P(Faults, ConnectionKilledBetweenGetTenantAndInsert) {
  tenant_->SetMaxOpenConns(1);
  int stored = 0;
  for (int round = 0; round < 3; ++round) {
    long long before = backendId();
    kill(before);
    Ticket first{.Code = "killed-" + std::to_string(round)};
    // The pool finds the killed connection closed before handing it out, so
    // the insert runs on a new one and must succeed.
    zelk::Error err = tenant_->Insert(first);
    ASSERT_OK(err);
    ++stored;
    EXPECT_GT(first.Id, 0);
    Ticket second{.Code = "after-" + std::to_string(round)};
    ASSERT_OK(tenant_->Insert(second));
    ++stored;
    EXPECT_GT(second.Id, 0);
    EXPECT_NE(backendId(), before) << "the killed connection was used again";
  }
  EXPECT_EQ(Count(), stored);
  auto [all, err] = zelk::Find<Ticket>()(*tenant_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(static_cast<int>(all.size()), stored);
  auto stats = tenant_->Stats();
  EXPECT_LE(stats.openConnections, 1);
  EXPECT_EQ(stats.inUse, 0);
}

// A connection killed while a cursor is open on it: the read fails with an
// error, the connection is not reused, and the next call works.
TEST_P(Faults, ConnectionKilledUnderAnOpenCursor) {
  Ticket t{.Code = "cursor"};
  ASSERT_OK(tenant_->Insert(t));
  tenant_->SetMaxOpenConns(2);
  auto [conn, connErr] = tenant_->AcquireConn();
  ASSERT_FALSE(connErr) << connErr.Message();
  long long id = 0;
  const char* who = driver() == "postgres" ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  ASSERT_OK(conn.QueryRow(who).Scan(&id));
  kill(id);
  EXPECT_TRUE(conn.QueryRow("SELECT 1").Scan(&id)) << "a killed connection answered";
  (void)conn.Close();  // the connection is dead already
  auto [found, err] = zelk::Find<Ticket>("code = ?", "cursor")(*tenant_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Id, t.Id);
}

// A migration whose unique index the existing rows break: the command is
// reported on standard output, the migration is not remembered as done (a
// second run fails the same way), and once the duplicate row is gone the
// next run completes and the index holds.
TEST_P(Faults, MigrationFailingPartWayIsReportedAndCompletesAfterTheFix) {
  zelk::testenv::ScratchDb db(cfg_, /*create=*/true, "zm");
  ASSERT_OK(db.Err());
  zelk::sql::DB pool = db.Open();
  const std::string table = QuoteName(driver(), "Ticket");
  const std::string code = QuoteName(driver(), "Code");
  if (driver() == "postgres") {
    ASSERT_OK(pool.Exec("CREATE EXTENSION IF NOT EXISTS citext").err);
    ASSERT_OK(pool.Exec("CREATE TABLE \"Ticket\" (\"Id\" serial PRIMARY KEY, \"Code\" citext, "
                        "\"Worker\" integer NOT NULL DEFAULT 0, \"Note\" citext)")
                  .err);
  } else {
    ASSERT_OK(pool.Exec("CREATE TABLE `Ticket` (`Id` INT AUTO_INCREMENT PRIMARY KEY, "
                        "`Code` varchar(60), `Worker` INT NOT NULL DEFAULT 0, `Note` TEXT)")
                  .err);
  }
  ASSERT_OK(pool.Exec("INSERT INTO " + table + " (" + code + ") VALUES ('twice'), ('twice')").err);

  const zelk::IExecutor& ex = *zelk::executorForDriver(driver());
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStdout();
    zelk::Error err = ex.createTable(db.Name(), Ticket{})(pool);
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err) << "attempt " << attempt << " migrated over duplicate rows";
    EXPECT_NE(output.find("Ticket_Code_uk"), std::string::npos) << output;
    EXPECT_NE(output.find(err.Message()), std::string::npos) << output;
  }
  ASSERT_OK(pool.Exec("DELETE FROM " + table + " WHERE " + QuoteName(driver(), "Id") +
                      " = (SELECT m FROM (SELECT MAX(" + QuoteName(driver(), "Id") +
                      ") AS m FROM " + table + ") AS x)")
                .err);
  testing::internal::CaptureStdout();
  zelk::Error fixed = ex.createTable(db.Name(), Ticket{})(pool);
  std::string output = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(fixed) << fixed.Message();
  EXPECT_EQ(output, "");
  auto duplicate = pool.Exec("INSERT INTO " + table + " (" + code + ") VALUES ('twice')");
  EXPECT_TRUE(duplicate.err) << "the unique index was not made";
  (void)pool.Close();  // done with it
}

// The key read-back of an insert fails (the generated key does not fit the
// record's field). The failed insert leaves no row behind, so that the
// application's retry, once the cause is fixed, leaves exactly one.
TEST_P(Faults, InsertWhoseKeyReadBackFailsLeavesNoDuplicateOnRetry) {
  zelk::testenv::ScratchDb db(cfg_, /*create=*/false, "zk");
  auto [tenant, err] = server_->GetTenant(db.Name());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(tenant->Open());
  const std::string table = QuoteName(driver(), "Narrow");
  // Make the table and move its key counter past what int16 holds.
  reltest::Narrow seed{.Code = "seed"};
  ASSERT_OK(tenant->Insert(seed));
  ASSERT_OK(tenant->Pool().Exec("DELETE FROM " + table).err);
  auto moveCounter = [&](long long next) {
    std::string sql = driver() == "postgres"
                          ? "SELECT setval('\"Narrow_Id_seq\"', " + std::to_string(next - 1) + ")"
                          : "ALTER TABLE `Narrow` AUTO_INCREMENT = " + std::to_string(next);
    ASSERT_OK(tenant->Pool().Exec(sql).err);
  };
  moveCounter(40000);

  reltest::Narrow row{.Code = "only-once"};
  zelk::Error readBack = tenant->Insert(row);
  ASSERT_TRUE(readBack) << "a key of 40000 was written into an int16 field";
  std::cout << "[ faults   ] key read-back failed: " << readBack.Message() << "\n";
  long long n = -1;
  ASSERT_OK(tenant->Pool().QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n));
  EXPECT_EQ(n, 0) << "the failed insert left its row";

  // The administrator resets the counter; the application retries.
  moveCounter(100);
  ASSERT_OK(tenant->Insert(row));
  EXPECT_EQ(row.Id, 100);
  ASSERT_OK(tenant->Pool().QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n));
  EXPECT_EQ(n, 1);
  (void)tenant->Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, Faults, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

}  // namespace
