#include "zelk/entities.h"

namespace zelk {

entities _entities;

Error entities::AddEntities(const std::vector<TypeInfo>& types) {
  for (TypeInfo t : types) {
    if (!t.IsValid()) return Error("entity type must not be nil");
    // A record, a reference to one, a list of either or a reference to such
    // a list: CreateEntityType strips the same levels.
    auto [e, err] = CreateEntityType(t);
    if (err) return err;
    entitiesTypes.insert_or_assign(e->TableName, *e);
  }
  return Error();
}

}  // namespace zelk
