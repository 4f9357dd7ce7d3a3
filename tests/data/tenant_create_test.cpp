// New PostgreSQL tenant databases are copies of a template database that
// holds the model. A copy of a template known to hold the model and its
// fingerprint needs no probe (nothing connects to it before it is used); a
// template found on the server is vouched for by the probe of its first
// copy, and one without the fingerprint never is.
#include "data/tenant_create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/servers.h"
#include "data/tenant_migrate.h"
#include "schema/ddl_text.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/types.h"

namespace tplcopy {
struct Ledger {
  long long Id = 0;
  std::string Entry;
};
ZELK_RECORD(Ledger, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Entry, "nvarchar(30)"))

struct Voucher {
  long long Id = 0;
  std::string Payee;
};
ZELK_RECORD(Voucher, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Payee, "nvarchar(30)"))

struct Journal {
  long long Id = 0;
  std::string Line;
};
ZELK_RECORD(Journal, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Line, "nvarchar(30)"))
}  // namespace tplcopy

namespace {

using zelk::sql::DB;

class TemplateCopies : public testing::Test {
 protected:
  void SetUp() override {
    auto cfg = zelk::testenv::PostgresCfg();
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    cfg_ = *cfg;
    auto [db, err] = DB::Open("postgres", cfg_.dns(""));
    ASSERT_FALSE(err) << err.Message();
    server_ = db;
    forgetTemplates();
  }

  void TearDown() override {
    for (const auto& name : dropped_) drop(name);
    if (server_.valid()) (void)server_.Close();  // done with it
    forgetTemplates();
  }

  // What this process knows of templates, forgotten: as in a new process.
  void forgetTemplates() {
    templates_.Clear();
    zelk::executorForDriver("postgres")->memory().Clear();
  }

  void drop(const std::string& name) {
    (void)server_.Exec("DROP DATABASE IF EXISTS \"" + zelk::ddl::doubled(name, '"') +
                       "\" WITH (FORCE)");  // tear-down
  }

  zelk::TenantModel modelOf(const zelk::EntityTypeRef& entity) {
    auto [model, err] = executor().tenantModel({entity});
    EXPECT_FALSE(err) << err.Message();
    return model;
  }

  // The template database the executor copies `model` from, dropped at the
  // start (left by an earlier run) and at the end.
  std::string templateOf(const zelk::TenantModel& model) {
    std::string name = "zelk-template-" + model.fingerprint.substr(0, 16);
    drop(name);
    dropped_.push_back(name);
    return name;
  }

  const zelk::IExecutor& executor() const { return *zelk::executorForDriver("postgres"); }

  struct Made {
    bool holdsModel = false;
    int tenantOpens = 0;  // pools the action opened on the new database
  };

  // Creates tenant database `name` for `model` as GetTenant does.
  Made create(const std::string& name, const zelk::TenantModel& model) {
    dropped_.push_back(name);
    Made made;
    const zelk::detail::DatabaseCreation creation{
        &zelk::detail::serverKindFor("postgres"), &executor(), &templates_,
        [this](const std::string& db) { return DB::Open("postgres", cfg_.dns(db)); }};
    zelk::OpenTenantPool openTenant = [this, name, &made]() -> zelk::Result<DB> {
      ++made.tenantOpens;
      auto opened = DB::Open("postgres", cfg_.dns(name));
      if (!opened.err) pools_.push_back(opened.value);
      return opened;
    };
    auto [holdsModel, err] =
        zelk::detail::CreateTenantDatabase(creation, name, model, server_, openTenant);
    EXPECT_FALSE(err) << err.Message();
    made.holdsModel = holdsModel;
    for (auto& pool : pools_) (void)pool.Close();  // the action's borrowed pools
    pools_.clear();
    return made;
  }

  // The fingerprints stored in database `name`, or -1 without the table.
  long long fingerprintsIn(const std::string& name) {
    auto [pool, err] = DB::Open("postgres", cfg_.dns(name));
    EXPECT_FALSE(err) << err.Message();
    long long n = -1;
    if (pool.QueryRow("SELECT COUNT(*) FROM \"zelk-model-fingerprint\"").Scan(&n)) n = -1;
    (void)pool.Close();  // done with it
    return n;
  }

  zelk::Cfg cfg_;
  zelk::detail::TemplateMemory templates_;
  DB server_;
  std::vector<DB> pools_;
  std::vector<std::string> dropped_;
};

TEST_F(TemplateCopies, ACopyOfATemplateKnownToHoldTheModelIsNotProbed) {
  auto [entity, entityErr] = zelk::CreateEntityType(tplcopy::Ledger{});
  ASSERT_FALSE(entityErr) << entityErr.Message();
  const zelk::TenantModel model = modelOf(entity);
  (void)templateOf(model);
  const std::string base = zelk::testenv::UniqueDbName("ztc");

  // This process makes and migrates the template: its copies hold the model.
  Made first = create(base + "a", model);
  EXPECT_TRUE(first.holdsModel);
  EXPECT_EQ(first.tenantOpens, 0);
  EXPECT_EQ(fingerprintsIn(base + "a"), 1);

  // A new process finds the template made: its first copy is probed once,
  // through the tenant's own pool, and that vouches for the later ones.
  forgetTemplates();
  Made second = create(base + "b", model);
  EXPECT_TRUE(second.holdsModel);
  EXPECT_EQ(second.tenantOpens, 1);
  Made third = create(base + "c", model);
  EXPECT_TRUE(third.holdsModel);
  EXPECT_EQ(third.tenantOpens, 0);
  EXPECT_EQ(fingerprintsIn(base + "c"), 1);
}

TEST_F(TemplateCopies, ATemplateWithoutItsFingerprintIsNeverVouchedFor) {
  auto [entity, entityErr] = zelk::CreateEntityType(tplcopy::Journal{});
  ASSERT_FALSE(entityErr) << entityErr.Message();
  const zelk::TenantModel model = modelOf(entity);
  // Left by a run that died while migrating it: no tables, no fingerprint.
  const std::string tpl = templateOf(model);
  ASSERT_FALSE(server_.Exec("CREATE DATABASE \"" + tpl + "\"").err);
  const std::string base = zelk::testenv::UniqueDbName("ztw");

  for (const char* suffix : {"a", "b"}) {
    const std::string name = base + suffix;
    Made made = create(name, model);
    EXPECT_FALSE(made.holdsModel) << suffix << ": the caller must probe and migrate it";
    EXPECT_EQ(fingerprintsIn(name), -1) << suffix;
    // The copy got the extensions that the template lacked: it migrates.
    auto [pool, openErr] = DB::Open("postgres", cfg_.dns(name));
    ASSERT_FALSE(openErr) << openErr.Message();
    zelk::Error migrated = zelk::detail::MigrateModel(executor(), name, model, pool);
    (void)pool.Close();  // done with it
    EXPECT_FALSE(migrated) << suffix << ": " << migrated.Message();
    EXPECT_EQ(fingerprintsIn(name), 1) << suffix;
  }
}

// That the template is ready is a hint: one dropped behind the process's
// back is made again for the next copy, which holds the model as before.
TEST_F(TemplateCopies, ATemplateDroppedBehindTheProcesssBackIsMadeAgain) {
  auto [entity, entityErr] = zelk::CreateEntityType(tplcopy::Voucher{});
  ASSERT_FALSE(entityErr) << entityErr.Message();
  const zelk::TenantModel model = modelOf(entity);
  const std::string tpl = templateOf(model);
  const std::string base = zelk::testenv::UniqueDbName("ztd");

  EXPECT_TRUE(create(base + "a", model).holdsModel);
  drop(tpl);
  // The copy fails, the tenant is made all the same, with the extensions
  // that its migration needs.
  Made second = create(base + "b", model);
  auto [pool, openErr] = DB::Open("postgres", cfg_.dns(base + "b"));
  ASSERT_FALSE(openErr) << openErr.Message();
  if (!second.holdsModel) {
    zelk::Error migrated = zelk::detail::MigrateModel(executor(), base + "b", model, pool);
    EXPECT_FALSE(migrated) << migrated.Message();
  }
  (void)pool.Close();  // done with it
  // The next copy comes from a template made again.
  Made third = create(base + "c", model);
  EXPECT_TRUE(third.holdsModel);
  EXPECT_EQ(fingerprintsIn(base + "c"), 1);
  long long templates = -1;
  ASSERT_FALSE(server_.QueryRow("SELECT COUNT(*) FROM pg_database WHERE datname = $1", {tpl})
                   .Scan(&templates));
  EXPECT_EQ(templates, 1);
}

}  // namespace
