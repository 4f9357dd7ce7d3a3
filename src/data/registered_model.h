// The registered record types as one executor migrates them (their entity
// types, fingerprint and catalogue), worked out again only when the registry
// changes: every GetTenant needs them, and building the migration's texts
// and their digest costs more than the round trip a reopen pays.
#pragma once

#include <memory>
#include <vector>

#include "zelk/types.h"

namespace zelk::detail {

// The entity types of the registry, in table-name order.
std::vector<EntityTypeRef> registeredEntities();

// The model of the entity registry as it is now, for `executor`'s dialect.
// The registry is compared by its table names and record types on each
// call; a model is kept per live executor (a few at a time).
Result<std::shared_ptr<const TenantModel>> registeredModel(
    const std::shared_ptr<const IExecutor>& executor);

}  // namespace zelk::detail
