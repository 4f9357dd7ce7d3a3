#include "data/registered_model.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelk/entities.h"

namespace zelk::detail {

namespace {

// What identifies the registry's content: each table name with the record
// type registered under it (an entity type is built once per record type).
using RegistryKey = std::vector<std::pair<std::string, TypeInfo>>;

bool registryIs(const RegistryKey& key) {
  const auto& registered = _entities.entitiesTypes;
  if (key.size() != registered.size()) return false;
  auto it = key.begin();
  for (const auto& [table, entity] : registered) {
    if (it->first != table || it->second != entity.Type()) return false;
    ++it;
  }
  return true;
}

RegistryKey registryKey() {
  RegistryKey key;
  for (const auto& [table, entity] : _entities.entitiesTypes)
    key.emplace_back(table, entity.Type());
  return key;
}

struct KeptModel {
  std::weak_ptr<const IExecutor> executor;
  RegistryKey registry;
  std::shared_ptr<const TenantModel> model;
};

bool sameExecutor(const std::weak_ptr<const IExecutor>& kept,
                  const std::shared_ptr<const IExecutor>& executor) {
  return !kept.owner_before(executor) && !executor.owner_before(kept);
}

constexpr std::size_t kMaxKeptModels = 8;

}  // namespace

std::vector<EntityTypeRef> registeredEntities() {
  std::vector<EntityTypeRef> out;
  out.reserve(_entities.entitiesTypes.size());
  for (const auto& [table, entity] : _entities.entitiesTypes) {
    out.push_back(std::make_shared<EntityType>(entity));
  }
  return out;
}

Result<std::shared_ptr<const TenantModel>> registeredModel(
    const std::shared_ptr<const IExecutor>& executor) {
  static std::mutex mutex;
  static std::vector<KeptModel> kept;
  {
    std::lock_guard lock(mutex);
    for (const KeptModel& entry : kept) {
      if (sameExecutor(entry.executor, executor) && registryIs(entry.registry))
        return {entry.model, Error()};
    }
  }
  RegistryKey key = registryKey();
  auto [model, err] = executor->tenantModel(registeredEntities());
  if (err) return {nullptr, err};
  auto shared = std::make_shared<const TenantModel>(std::move(model));
  std::lock_guard lock(mutex);
  std::erase_if(kept, [&](const KeptModel& entry) {
    return entry.executor.expired() || sameExecutor(entry.executor, executor);
  });
  if (kept.size() >= kMaxKeptModels) kept.erase(kept.begin());
  kept.push_back({executor, std::move(key), shared});
  return {shared, Error()};
}

}  // namespace zelk::detail
