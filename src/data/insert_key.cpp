// Writing a generated key back into its record, and removing a stored row
// whose key could not be written back.
#include <cstdint>
#include <limits>
#include <type_traits>

#include "data/insert.h"
#include "zelk/dbcontext.h"

namespace zelk {

namespace {

template <class T>
bool storeChecked(void* field, long long v) {
  if constexpr (std::is_signed_v<T>) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  } else {
    if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) return false;
  }
  *static_cast<T*>(field) = static_cast<T>(v);
  return true;
}

}  // namespace

Error storeKey(const EntityField& key, void* record, long long value) {
  void* field = key.Address(record);
  bool ok = false;
  switch (key.Type().Kind()) {
    case Kind::Int:
      ok = storeChecked<long long>(field, value);
      break;
    case Kind::Int8:
      ok = storeChecked<std::int8_t>(field, value);
      break;
    case Kind::Int16:
      ok = storeChecked<std::int16_t>(field, value);
      break;
    case Kind::Int32:
      ok = storeChecked<std::int32_t>(field, value);
      break;
    case Kind::Int64:
      ok = storeChecked<std::int64_t>(field, value);
      break;
    case Kind::Uint:
      ok = storeChecked<unsigned long long>(field, value);
      break;
    case Kind::Uint8:
      ok = storeChecked<std::uint8_t>(field, value);
      break;
    case Kind::Uint16:
      ok = storeChecked<std::uint16_t>(field, value);
      break;
    case Kind::Uint32:
      ok = storeChecked<std::uint32_t>(field, value);
      break;
    case Kind::Uint64:
      ok = storeChecked<std::uint64_t>(field, value);
      break;
    default:
      return Error(
          Format("unsupported '%s' field type: %s", {key.Name(), KindName(key.Type().Kind())}));
  }
  if (!ok) {
    return Error(
        Format("generated key %s does not fit field '%s'", {std::to_string(value), key.Name()}));
  }
  return Error();
}

Error undoInsert(sql::DB& pool, const ICompiler& compiler, const parseInsertInfo& info,
                 const sql::Args& keys, const Error& cause) {
  std::string where;
  for (std::size_t i = 0; i < info.keyColsNames.size(); ++i) {
    if (i > 0) where += " and ";
    where += BackquoteName(info.keyColsNames[i]) + " = ?";
  }
  auto [compiled, err] =
      compiler.parseEntitySQL("delete from " + BackquoteName(info.TableName) + " where " + where);
  if (!err) err = pool.Exec(compiled, keys).err;
  if (err) {
    Error both(cause.Message() + "; the stored row could not be removed: " + err.Message());
    // The removal may or may not have gone through: so the row may be there.
    return err.OutcomeUnknown() ? both.WithOutcomeUnknown() : both;
  }
  return cause;
}

}  // namespace zelk
