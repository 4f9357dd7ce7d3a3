#include "data/transfer_model.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/sha256.h"
#include "data/registered_model.h"
#include "zelk/entity_type.h"
#include "zelk/transfer.h"

namespace zelk::detail {

namespace {

// Every entity type reachable from the registry, once per table name, with
// the tables each one owns (whose rows refer to its rows).
struct TableGraph {
  std::map<std::string, EntityTypeRef> entities;
  std::map<std::string, std::set<std::string>> owners;  // table -> tables it refers to
  std::vector<std::string> seen;                        // first-seen order
};

void collect(const EntityTypeRef& entity, TableGraph& graph) {
  if (!entity) return;
  const std::string table(entity->Name());
  if (graph.entities.emplace(table, entity).second) {
    graph.seen.push_back(table);
    graph.owners[table];
  }
  for (const auto& owned : entity->RefEntities) {
    if (!owned) continue;
    graph.owners[std::string(owned->Name())].insert(table);
    collect(owned, graph);
  }
}

// Tables in first-seen order, each after every table it refers to. A cycle
// (which the model's foreign keys cannot form, since a record type cannot
// own itself through its own table) would end the loop with the rest in
// first-seen order.
std::vector<std::string> loadOrder(const TableGraph& graph) {
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (order.size() < graph.seen.size()) {
    bool progressed = false;
    for (const auto& table : graph.seen) {
      if (placed.count(table)) continue;
      const auto& refs = graph.owners.at(table);
      bool ready = std::all_of(refs.begin(), refs.end(), [&](const std::string& t) {
        return placed.count(t) || !graph.entities.count(t);
      });
      if (!ready) continue;
      order.push_back(table);
      placed.insert(table);
      progressed = true;
    }
    if (progressed) continue;
    for (const auto& table : graph.seen) {
      if (placed.insert(table).second) order.push_back(table);
    }
  }
  return order;
}

TransferTable tableOf(const EntityType& entity) {
  TransferTable table{std::string(entity.Name()), {}, {}, {}};
  for (const auto& field : entity.EntityFields) {
    table.columns.push_back({field->Name(), field->NonPtrFieldType.Kind(), field->IsPrimaryKey,
                             field->DefaultValue == "auto", field->AllowNull});
  }
  // Key columns in declaration order, as the table's primary key lists them.
  for (const auto& key : entity.GetPrimaryKey()) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == key->Name()) table.keyColumns.push_back(i);
    }
  }
  return table;
}

std::string fingerprintOf(const std::vector<TransferTable>& tables) {
  std::string text = "zelk portable model 1\n";
  for (const auto& table : tables) {
    text += "table " + table.name + "\n";
    for (const auto& c : table.columns) {
      text += "column " + c.name + " " + std::string(KindName(c.kind)) + (c.key ? " key" : "") +
              (c.generated ? " generated" : "") + (c.nullable ? " null" : "") + "\n";
    }
  }
  return Sha256Hex(text);
}

}  // namespace

Result<TransferModel> registeredTransferModel() {
  TableGraph graph;
  for (const auto& entity : registeredEntities()) collect(entity, graph);
  TransferModel model;
  for (const auto& name : loadOrder(graph)) {
    TransferTable table = tableOf(*graph.entities.at(name));
    const auto& owners = graph.owners.at(name);
    table.refersTo.assign(owners.begin(), owners.end());
    if (table.keyColumns.empty()) {
      return {{}, Error("table \"" + name + "\" has no key: its rows cannot be copied in order")};
    }
    model.tables.push_back(std::move(table));
  }
  model.fingerprint = fingerprintOf(model.tables);
  return {std::move(model), Error()};
}

}  // namespace zelk::detail

namespace zelk {

Result<std::string> PortableModelFingerprint() {
  auto [model, err] = detail::registeredTransferModel();
  if (err) return {{}, err};
  return {model.fingerprint, Error()};
}

}  // namespace zelk
