// Shared by the reliability tests: the record type they store, a tenant on
// each shared test server, and a count of its rows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "support/tenant_fixture.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace reltest {

using zelk::testenv::DriverName;
using zelk::testenv::QuoteName;

// The row every fault and load test writes: a generated key and a unique code
// that the test chooses, so that each insert can be found again.
struct Ticket {
  long long Id = 0;
  std::string Code;
  long long Worker = 0;
  std::string Note{};
};
ZELK_RECORD(Ticket, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Code, "nvarchar(60);unique"),
            ZELK_FIELD(Worker), ZELK_FIELD(Note, "nvarchar(200)"))

// The error of a query, or of reading its rows to the end.
template <class Rows>
zelk::Error FirstError(zelk::Result<Rows> r) {
  if (r.err) return r.err;
  while (r.value.Next()) {
  }
  zelk::Error err = r.value.Err();
  (void)r.value.Close();  // the error read is the one checked
  return err;
}

// Registers the record types of this program once per process; every tenant
// that GetTenant makes gets their tables.
inline void RegisterModel() {
  static const zelk::Error err = zelk::AddEntities(Ticket{});
  ASSERT_FALSE(err) << err.Message();
}

// A fresh tenant database with the Ticket table.
class TicketTenant : public zelk::testenv::TenantFixture {
 protected:
  TicketTenant() : TenantFixture("zr") {}
  void RegisterModel() override { reltest::RegisterModel(); }

  // COUNT(*) of the rows of `table` matching `where` (as the server reads it).
  long long Count(const std::string& where = "1=1") {
    long long n = -1;
    zelk::Error err =
        tenant_->Pool()
            .QueryRow("SELECT COUNT(*) FROM " + QuoteName(driver(), "Ticket") + " WHERE " + where)
            .Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    return n;
  }
};

}  // namespace reltest
