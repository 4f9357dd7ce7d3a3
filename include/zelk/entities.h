// The entity registry: the record types whose tables every tenant database
// gets. Applications fill it once at start-up, before opening tenants:
//
//   zelk::AddEntities(demo::Employees{}, demo::Departments{}, demo::Users{});
//
// The registry is a plain map without a lock: it is written at start-up and
// only read afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelk/entity_type.h"

namespace zelk {

struct entities {
  // Table name -> entity type (a copy).
  std::map<std::string, EntityType> entitiesTypes;

  // Registers each type in order; stops at the first error (the types before
  // it stay registered). An entry replaces an earlier one of the same table name.
  Error AddEntities(const std::vector<TypeInfo>& types);
};

// The process's registry.
extern entities _entities;

namespace detail {
inline TypeInfo entityArgType(TypeInfo t) {
  return t;
}
inline TypeInfo entityArgType(const EntityType& e) {
  return e.Type();
}
inline TypeInfo entityArgType(std::nullptr_t) {
  return TypeInfo();
}
template <class T>
TypeInfo entityArgType(const T&) {
  return TypeOf<T>();
}
}  // namespace detail

// Registers the record types of `values` (records, references to records,
// lists of either, or types). Returns the first error; the values before it
// stay registered.
template <class... Values>
Error AddEntities(const Values&... values) {
  Error err;
  ((err ? void() : void(err = _entities.AddEntities({detail::entityArgType(values)}))), ...);
  return err;
}

}  // namespace zelk
