#include "zelk/dbscaner.h"

#include <array>
#include <string>

#include "zelk/entity_type.h"

namespace zelk {

namespace {

ConcurrentMap<TypeInfo, std::shared_ptr<const FieldMap>>& cachebuildFieldMap() {
  static ConcurrentMap<TypeInfo, std::shared_ptr<const FieldMap>> cache;
  return cache;
}

// Enters the fields of `type` seen from the outer record at `base` offset.
// Fields of the record itself come first, so they hide embedded ones.
void addFields(FieldMap& map, TypeInfo type, std::size_t base) {
  std::vector<FieldInfo> embedded;
  for (std::size_t i = 0; i < type.NumField(); ++i) {
    FieldInfo f = type.Field(i);
    if (f.Anonymous()) {
      embedded.push_back(std::move(f));
      continue;
    }
    map.insert_or_assign(f.Name(), FieldMeta{base + f.Offset(), f.Type()});
  }
  for (const FieldInfo& e : embedded) {
    FieldMap inner;
    addFields(inner, e.Type(), base + e.Offset());
    for (auto& [name, meta] : inner) map.try_emplace(name, meta);
  }
}

}  // namespace

std::shared_ptr<const FieldMap> buildFieldMapNoCache(TypeInfo type) {
  auto map = std::make_shared<FieldMap>();
  addFields(*map, type, 0);
  return map;
}

std::shared_ptr<const FieldMap> buildFieldMap(TypeInfo type) {
  if (auto hit = cachebuildFieldMap().Load(type)) return *hit;
  auto map = buildFieldMapNoCache(type);
  cachebuildFieldMap().Store(type, map);
  return map;
}

namespace detail {

namespace {

// The bindings of the last few result shapes each thread read into a record
// type. A query run again returns the same columns, and comparing their
// names costs far less than looking each one up in the field map.
class RecentBinders {
 public:
  // Shared, so that a binder stays whole while its reader runs even if the
  // same thread reads other shapes meanwhile.
  std::shared_ptr<const RowBinder> get(TypeInfo record, const std::vector<std::string>& columns) {
    for (const Entry& e : entries_) {
      if (e.binder && e.record == record && e.columns == columns) return e.binder;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kSize;
    e.record = record;
    e.columns = columns;
    e.binder = std::make_shared<const RowBinder>(*buildFieldMap(record), columns);
    return e.binder;
  }

 private:
  static constexpr std::size_t kSize = 8;
  struct Entry {
    TypeInfo record;
    std::vector<std::string> columns;
    std::shared_ptr<const RowBinder> binder;
  };
  std::array<Entry, kSize> entries_;
  std::size_t next_ = 0;
};

}  // namespace

RowBinder::RowBinder(const FieldMap& fields, const std::vector<std::string>& columns) {
  std::vector<sql::ColumnTarget> targets(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto it = fields.find(columns[i]);
    if (it == fields.end()) continue;
    TypeInfo t = it->second.Typ;
    const ValueOps* nullable = nullptr;
    if (t.Kind() == Kind::Reference && IsValueKind(t.Elem().Kind())) {
      nullable = &t.Ops();
      t = t.Elem();
    }
    // Lists, records, maps: not columns (Of gives a target that is not read).
    targets[i] = sql::ColumnTarget::Of(t.Kind(), it->second.Offset, nullable);
  }
  targets_ = sql::ColumnTargets(std::move(targets));
}

Error fetchAllRowsInto(sql::Cursor& rows, TypeInfo listType, void* list) {
  struct CloseOnExit {
    sql::Cursor& rows;
    // On an early way out the error that ended the reading is the one told.
    ~CloseOnExit() { (void)rows.Close(); }
  } closer{rows};

  const ValueOps& ops = listType.Ops();
  TypeInfo record = listType.Elem();
  // An empty list of names may mean a closed cursor.
  if (rows.ColumnCount() == 0) {
    if (Error err = rows.Columns().err) return err;
  }
  if (rows.Next()) {
    // The columns are bound at the first row (a result without rows costs
    // no binding), from the cursor's own names, which stay while it is open.
    thread_local RecentBinders recent;
    std::shared_ptr<const RowBinder> binder = recent.get(record, rows.ColumnNames());
    // Room for every row at once when the driver knows or can guess how
    // many there are (a record moved to a larger buffer costs a move of each
    // of its fields); otherwise the list grows as rows come.
    ops.reserve(list, ops.size(list) + 1 + rows.ExpectedRows());
    do {
      void* item = ops.append(list);
      if (Error scanErr = binder->Scan(rows, item)) {
        ops.clear(list);
        return scanErr;
      }
    } while (rows.Next());
  }
  if (Error stepErr = rows.Err()) {
    ops.clear(list);
    return stepErr;
  }
  // Closing reads the rest of a multi-statement text: a later statement that
  // failed is reported there, and the rows read are then not the answer.
  if (Error closeErr = rows.Close()) {
    ops.clear(list);
    return closeErr;
  }
  return Error();
}

}  // namespace detail

namespace {

// Binds `columns` to the fields of `recordType` and reads the current row of
// `rows` (a Cursor or a RowView) into `dest`.
template <class Rows>
Error scanRowByName(Rows& rows, TypeInfo recordType, void* dest,
                    const std::vector<std::string>& columns) {
  if (dest == nullptr) return Error("dest must be non-nil pointer to struct");
  if (recordType.Kind() != Kind::Record) return Error("dest must point to struct");
  detail::RowBinder binder(*buildFieldMap(recordType), columns);
  return binder.Scan(rows, dest);
}

}  // namespace

Error scanRowToStruct(sql::Cursor& rows, TypeInfo recordType, void* dest,
                      const std::vector<std::string>& columns) {
  return scanRowByName(rows, recordType, dest, columns);
}

Error scanRowToStruct(sql::RowView& row, TypeInfo recordType, void* dest,
                      const std::vector<std::string>& columns) {
  return scanRowByName(row, recordType, dest, columns);
}

}  // namespace zelk
