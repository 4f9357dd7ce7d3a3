// Copying a tenant's rows out of its database and into another one, on any
// server: the export file, the import, and what a move between servers
// reports.
//
//   auto [summary, err] = server->ExportTenant("acme", "/backups/acme.zelk");
//   auto [loaded, err2] = other->ImportTenant("acme", "/backups/acme.zelk");
//
// Both work from the registered model, not from what the database happens to
// hold: every table of every registered entity type (owned record types
// included) and exactly its columns. An export file holds the model's
// portable fingerprint, each table's row count and digest, then the rows,
// every value in a form that is the same whichever server wrote it
// (docs/fleets.md, "The export file"). Import refuses a file made for another
// model, a file whose rows do not match its counts and digests, and a tenant
// that holds rows already.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zelk/error.h"

namespace zelk {

// One table of an export, an import or a move: its rows and their digest
// (SHA-256 over the rows in key order, each value in the file's encoding).
struct TableDigest {
  std::string Table;
  std::size_t Rows = 0;
  std::string Digest;  // 64 hex digits

  friend bool operator==(const TableDigest&, const TableDigest&) = default;
};

// What an export, import or move reports while it runs. Called from the
// thread that runs the operation.
struct TransferProgress {
  // The step now under way: "export", "import", or one of a move's steps
  // ("copying", "copied", "frozen", "verified", "flipped", "source-dropped",
  // "done"; see Fleet::MoveTenant).
  std::string Step;
  std::string Table;          // the table being read or written, if any
  std::size_t RowsDone = 0;   // rows done so far in this step
  std::size_t RowsTotal = 0;  // rows of the tenant (0 when not known yet)
};

struct TransferOptions {
  std::function<void(const TransferProgress&)> OnProgress{};
};

// What an export or an import did: one entry per table, in load order.
struct TransferSummary {
  std::string Fingerprint;  // the model's portable fingerprint
  std::vector<TableDigest> Tables;
  std::size_t Rows = 0;
};

// The fingerprint of the registered model as an export file records it: a
// digest of every table's name and of its columns' names, value kinds, key
// and null flags, the same on every server (unlike the fingerprint a
// migration stores, which digests one server's DDL). Empty with an error
// when the registry holds an entity type that cannot be read.
Result<std::string> PortableModelFingerprint();

}  // namespace zelk
