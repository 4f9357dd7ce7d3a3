#include "zelk/reflect.h"

namespace zelk {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Invalid:
      return "invalid";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Time:
      return "time";
    case Kind::Decimal:
      return "decimal";
    case Kind::Uuid:
      return "uuid";
    case Kind::Record:
      return "struct";
    case Kind::Reference:
      return "ptr";
    case Kind::List:
      return "slice";
    case Kind::Map:
      return "map";
    case Kind::Array:
      return "array";
    case Kind::Other:
      return "other";
  }
  return "invalid";
}

namespace detail {

namespace {
// Position of the last "::" that is not inside template brackets or
// parentheses, or npos.
std::size_t lastScopeSeparator(std::string_view q) {
  int depth = 0;
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == '<' || c == '(')
      ++depth;
    else if (c == '>' || c == ')')
      --depth;
    else if (depth == 0 && c == ':' && q[i + 1] == ':') {
      last = i;
      ++i;
    }
  }
  return last;
}
}  // namespace

std::string_view unqualifiedName(std::string_view q) {
  auto sep = lastScopeSeparator(q);
  return sep == std::string_view::npos ? q : q.substr(sep + 2);
}

std::string_view namespacePath(std::string_view q) {
  auto sep = lastScopeSeparator(q);
  return sep == std::string_view::npos ? std::string_view{} : q.substr(0, sep);
}

RecordLayout buildLayout(const FieldSpec* specs, std::size_t count, void* sample) {
  RecordLayout layout;
  layout.fields.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSpec& s = specs[i];
    FieldDescriptor f;
    f.name = s.embedded ? std::string(s.type()->name) : std::string(s.name);
    f.tag = std::string(s.tag);
    f.type = s.type;
    f.offset = static_cast<std::size_t>(static_cast<char*>(s.address(sample)) -
                                        static_cast<char*>(sample));
    f.index = static_cast<int>(i);
    f.embedded = s.embedded;
    // Only accessible members can be named outside the class, so every listed
    // field is public.
    f.exported = true;
    layout.fields.push_back(std::move(f));
  }
  return layout;
}

}  // namespace detail

TypeInfo TypeInfo::Elem() const {
  if (!d_ || !d_->elem) return TypeInfo();
  return TypeInfo(d_->elem());
}

std::size_t TypeInfo::NumField() const {
  if (!d_ || !d_->layout) return 0;
  return d_->layout()->fields.size();
}

FieldInfo TypeInfo::Field(std::size_t i) const {
  const auto& f = d_->layout()->fields.at(i);
  return FieldInfo(&f, f.offset, {f.index});
}

std::string TypeInfo::String() const {
  switch (Kind()) {
    case Kind::Invalid:
      return "<invalid>";
    case Kind::Reference:
      return "*" + Elem().String();
    case Kind::List:
      return "[]" + Elem().String();
    case Kind::Array:
      return "[N]" + Elem().String();
    case Kind::Map:
      return "map";
    case Kind::Record:
    case Kind::Other: {
      if (PkgPath().empty()) return std::string(Name());
      return std::string(PkgPath()) + "::" + std::string(Name());
    }
    default:
      return std::string(Name());
  }
}

std::string_view FieldInfo::Lookup(std::string_view key) const {
  if (key == "db") return d_->tag;
  return {};
}

FieldInfo FieldInfo::Through(const FieldInfo& via) const {
  std::vector<int> index = via.index_;
  index.insert(index.end(), index_.begin(), index_.end());
  return FieldInfo(d_, via.offset_ + offset_, std::move(index));
}

}  // namespace zelk
