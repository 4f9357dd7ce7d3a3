// Export files: a tenant written on one server and loaded on the other
// gives the same rows, keys included, and generated keys go on past them;
// files that are damaged, of another model, or aimed at a tenant holding
// rows are refused before anything is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "transfer_support.h"

namespace transfertest {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// From one kind of server (see CfgOf) to another.
struct Way {
  const char* from;
  const char* to;
};

class ExportImport : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    RegisterModel();
    source_ = Server::Of(GetParam().from);
    target_ = Server::Of(GetParam().to);
    if (!source_ || !target_) GTEST_SKIP() << zelk::testenv::kNoServer;
    ASSERT_OK(source_->OpenErr());
    ASSERT_OK(target_->OpenErr());
  }

  std::unique_ptr<Server> source_, target_;
  ScratchDir dir_;
};

TEST_P(ExportImport, TheOtherServerGetsTheSameRowsAndKeysAndItsCountersGoOnPastThem) {
  const std::string from = source_->NewName(), to = target_->NewName();
  auto tenant = source_->Tenant(from);
  ASSERT_TRUE(tenant);
  auto written = WriteLedger(*tenant, EdgeRows());
  // A gap in the keys: the target's keys must be the source's, not 1, 2, 3.
  ASSERT_OK(tenant->Exec("DELETE FROM LedgerLines WHERE ledgerid = ?", {written[0].Id}).err);
  ASSERT_OK(tenant->Exec("DELETE FROM Ledger WHERE id = ?", {written[0].Id}).err);
  const auto rows = ReadLedger(*tenant);
  const auto lines = ReadLines(*tenant);
  ASSERT_EQ(rows.size(), 2u);

  const std::string file = dir_.File("ledger.zelk");
  std::vector<zelk::TransferProgress> seen;
  auto [exported, exportErr] = (*source_)->ExportTenant(
      from, file, {.OnProgress = [&](const zelk::TransferProgress& p) { seen.push_back(p); }});
  ASSERT_OK(exportErr);
  EXPECT_EQ(exported.Rows, 6u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().RowsDone, 6u);
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));

  auto [imported, importErr] = (*target_)->ImportTenant(to, file);
  ASSERT_OK(importErr);
  // The digests of the rows read from the file are those of the rows the
  // source held: the same encoding on both servers.
  EXPECT_EQ(imported.Tables, exported.Tables);

  auto copy = target_->Tenant(to);
  ASSERT_TRUE(copy);
  EXPECT_EQ(ReadLedger(*copy), rows);
  EXPECT_EQ(ReadLines(*copy), lines);

  Ledger next = EdgeRows()[1];
  ASSERT_OK(copy->Insert(next));
  EXPECT_EQ(next.Id, rows.back().Id + 1) << "the counter did not move past the loaded keys";
  LedgerLines line{0, next.Id, "after"};
  ASSERT_OK(copy->Insert(line));
  EXPECT_EQ(line.Id, lines.back().Id + 1);
}

TEST_P(ExportImport, AnEmptyTenantRoundTripsAndItsCountersStartAtOne) {
  const std::string from = source_->NewName(), to = target_->NewName();
  ASSERT_TRUE(source_->Tenant(from));
  const std::string file = dir_.File("empty.zelk");
  ASSERT_OK((*source_)->ExportTenant(from, file).err);
  ASSERT_OK((*target_)->ImportTenant(to, file).err);
  auto copy = target_->Tenant(to);
  ASSERT_TRUE(copy);
  Ledger first = EdgeRows()[0];
  ASSERT_OK(copy->Insert(first));
  EXPECT_EQ(first.Id, 1);
}

// Each damage is found before the import's transaction commits: the target
// tenant holds no row afterwards.
TEST_P(ExportImport, DamagedOrForeignFilesAreRefusedAndNothingIsLoaded) {
  const std::string from = source_->NewName();
  auto tenant = source_->Tenant(from);
  ASSERT_TRUE(tenant);
  WriteLedger(*tenant, EdgeRows());
  const std::string good = dir_.File("good.zelk");
  ASSERT_OK((*source_)->ExportTenant(from, good).err);
  const std::string bytes = readAll(good);
  const auto rowsAt = bytes.find("\nrows\n") + 6;
  const auto fingerprintAt = bytes.find("fingerprint ") + 12;
  const auto tableAt = bytes.find("table Ledger ") + 6;

  struct Case {
    const char* what;
    std::string bytes;
    const char* refusal;
  };
  // Inside a text: only the digest can tell.
  std::string flipped = bytes;
  flipped[bytes.find("xxxxxxxxxx", rowsAt) + 5] = 'y';
  std::string otherModel = bytes;
  otherModel[fingerprintAt] = otherModel[fingerprintAt] == 'a' ? 'b' : 'a';
  std::string otherTable = bytes;
  otherTable.replace(tableAt, 6, "Ledgez");
  std::string moreRows = bytes;
  moreRows[bytes.find(" rows ", tableAt) + 6 + 19] += 1;
  const Case cases[] = {
      {"a changed byte in a row", flipped, "do not match the file's digest"},
      {"rows cut short", bytes.substr(0, bytes.size() - 40), "end early"},
      {"no end line", bytes.substr(0, bytes.size() - 4), "no \"end\" line"},
      {"bytes after the end", bytes + "x", "bytes after the \"end\" line"},
      {"another model's fingerprint", otherModel, "exported from another model"},
      {"a table the model does not have", otherTable, "table \"Ledgez\""},
      {"a count larger than the rows", moreRows, "import: "},
      {"not an export file", "hello\n", "not an export file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.File("bad.zelk");
    writeAll(file, c.bytes);
    const std::string to = target_->NewName();
    auto [summary, err] = (*target_)->ImportTenant(to, file);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) continue;
    auto [existing, tenantErr] = (*target_)->GetTenant(to);
    ASSERT_OK(tenantErr);
    ASSERT_OK(existing->Open());
    EXPECT_TRUE(ReadLedger(*existing).empty());
    EXPECT_TRUE(ReadLines(*existing).empty());
    (void)existing->Close();  // done with it
  }
}

TEST_P(ExportImport, ATenantThatHoldsRowsIsNotImportedInto) {
  const std::string from = source_->NewName(), to = target_->NewName();
  ASSERT_TRUE(source_->Tenant(from));
  auto held = target_->Tenant(to);
  ASSERT_TRUE(held);
  WriteLedger(*held, {EdgeRows()[0]});
  const std::string file = dir_.File("e.zelk");
  ASSERT_OK((*source_)->ExportTenant(from, file).err);
  auto [summary, err] = (*target_)->ImportTenant(to, file);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("holds rows already"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadLedger(*held).size(), 1u);
}

TEST_P(ExportImport, AMissingTenantIsNotExportedNorMade) {
  const std::string missing = source_->NewName();
  const std::string file = dir_.File("missing.zelk");
  auto [summary, err] = (*source_)->ExportTenant(missing, file);
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  EXPECT_FALSE(source_->Holds(missing)) << "the export made the tenant";
}

// Tenants as schemas go to and come from the other engine's databases.
INSTANTIATE_TEST_SUITE_P(FromEachServer, ExportImport,
                         ::testing::Values(Way{"postgres", "mysql"}, Way{"mysql", "postgres"},
                                           Way{"postgres-schema", "mysql"},
                                           Way{"mysql", "postgres-schema"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.from) + "_to_" + info.param.to;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace transfertest
