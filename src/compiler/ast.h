// The syntax tree of one portable (MySQL-dialect) SQL statement.
//
// How to walk it
// --------------
// Every node derives from `ast::SyntaxNode`, whose `kind` says which struct it is.
// Dispatch with a switch on `kind` and downcast with `ast::As<T>(node)` (which
// checks the kind in debug builds):
//
//   switch (node->kind) {
//     case ast::SyntaxKind::Select: return PrintSelect(*ast::As<ast::Select>(node));
//     case ast::SyntaxKind::ColumnRef: ...
//   }
//
// The set of kinds is closed (`ast::SyntaxKind`); `ast::KindName(kind)` gives a
// readable type name for messages ("Select", "ColumnRef", ...).
//
// Ownership and lifetime: a whole statement lives in one `ast::Tree`. The tree
// owns a copy of the source text and an arena; every node, every list and
// every text (`std::string_view`) of the tree points into that arena, so all of
// them stay valid exactly as long as the Tree and no longer. Nodes are plain
// data, trivially destructible, never freed one by one. A Tree is neither
// copied nor moved (its first arena block is inline): keep it on the stack of
// the code that parses and prints, and call `Reset()` to reuse it.
//
// Optional members are null pointers (expressions) or empty views/lists.
// Nodes are mutable: a printer may, for example, clear a Select's order_by.
//
// What the parser guarantees about texts:
// - "?" placeholders become `Literal{ValueArg}` with text ":v1", ":v2", ...
//   numbered left to right from 1. A named placeholder ":name" keeps its text.
// - String literals ('..' or "..") hold their content, quotes removed,
//   escapes resolved (\n \t \r \b \0 \Z \\ \' \" and doubled quotes; \% and \_
//   keep their backslash, as MySQL does for LIKE patterns). Adjacent string
//   literals ('a' 'b') are joined into one.
// - Numbers keep their text as written ("42", "3.5e2", "0x1F"); a minus sign
//   directly applied to a number literal is folded into it ("-5").
// - Identifiers keep their spelling as written; backquoted ones arrive without
//   the backquotes and with doubled backquotes undone.
// - Join kinds, union kinds, word operators, directions, lock clauses and
//   other fixed words are lower-case texts from the sets documented on each
//   member (they point to static storage, so comparing them to the constants
//   below is exact).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelk::ast {

// ---------------------------------------------------------------------------
// Arena and lists

// Bump allocator for the nodes of one tree. The first block is inline, so a
// small statement is parsed without touching the heap.
class Arena {
 public:
  Arena() noexcept : cur_(inline_), end_(inline_ + sizeof(inline_)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    FreeBlocks();
    std::free(spare_);
  }

  void* Allocate(std::size_t size, std::size_t align) {
    auto p = reinterpret_cast<std::uintptr_t>(cur_);
    auto aligned = (p + align - 1) & ~(std::uintptr_t(align) - 1);
    if (aligned + size > reinterpret_cast<std::uintptr_t>(end_)) return Grow(size, align);
    cur_ = reinterpret_cast<char*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // A copy of `text` that lives as long as the arena.
  std::string_view Copy(std::string_view text) {
    char* p = static_cast<char*>(Allocate(text.size() ? text.size() : 1, 1));
    if (!text.empty()) __builtin_memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // Starts over. The inline block is reused, and so is the largest heap
  // block, so that a tree reused for statement after statement stops
  // allocating once it has seen its largest statement.
  void Reset() noexcept;

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  void* Grow(std::size_t size, std::size_t align);
  void FreeBlocks() noexcept;

  alignas(std::max_align_t) char inline_[4096];
  char* cur_;
  char* end_;
  Block* blocks_ = nullptr;  // heap blocks in use, newest first
  Block* spare_ = nullptr;   // a block kept by Reset for reuse
  std::size_t next_block_size_ = 8192;
};

// A read-only sequence of T stored in the arena. T is a node pointer or a
// small value struct.
template <class T>
struct List {
  T* items = nullptr;
  std::uint32_t count = 0;

  std::uint32_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  T* begin() const noexcept { return items; }
  T* end() const noexcept { return items + count; }
  T& operator[](std::uint32_t i) const noexcept { return items[i]; }
};

// An identifier as written (without backquotes). Empty means absent.
using Ident = std::string_view;

// ---------------------------------------------------------------------------
// Node kinds

enum class SyntaxKind : std::uint8_t {
  // Statements.
  Select,       // SELECT ...
  Union,        // stmt UNION [ALL|DISTINCT] stmt [ORDER BY] [LIMIT] [lock]
  ParenSelect,  // ( stmt ) as an arm of a UNION or a whole statement
  With,         // WITH name AS ( stmt ), ... stmt
  Insert,       // INSERT / REPLACE
  Update,       // UPDATE
  Delete,       // DELETE
  DbDdl,        // CREATE/DROP DATABASE|SCHEMA
  Ddl,          // CREATE/ALTER/DROP/TRUNCATE/RENAME TABLE|INDEX|VIEW|...
  Set,          // SET ...
  Show,         // SHOW ...
  Use,          // USE db
  Begin,        // BEGIN / START TRANSACTION
  Commit,       // COMMIT
  Rollback,     // ROLLBACK
  Explain,      // EXPLAIN / DESCRIBE / DESC
  OtherAdmin,   // CALL, LOCK/UNLOCK TABLES, GRANT, REVOKE, ANALYZE, OPTIMIZE, ...

  // Select-list items (also function arguments).
  StarItem,     // * or t.* or db.t.*
  AliasedItem,  // expr [[AS] alias]

  // Table references.
  TableName,     // [db.]t
  AliasedTable,  // t [PARTITION (..)] [[AS] a] [index hints] | (subquery) [AS] a
  Join,          // left <kind> right [ON expr | USING (cols)]
  ParenTables,   // ( table references )

  // Expressions.
  Literal,       // 'str', 42, 1.5, 0x1F, X'1F', b'01', ?, :name
  BoolLiteral,   // TRUE / FALSE
  NullLiteral,   // NULL
  ColumnRef,     // col, t.col, db.t.col
  Comparison,    // a = b, a LIKE b [ESCAPE c], a IN (..), a REGEXP b ...
  And,           // a AND b, a && b
  Or,            // a OR b, a || b
  Xor,           // a XOR b
  Not,           // NOT a
  Paren,         // ( expr )
  Binary,        // a + b, a | b, a DIV b ...
  Unary,         // -a, +a, ~a, !a, BINARY a
  Is,            // a IS [NOT] NULL|TRUE|FALSE|UNKNOWN
  Between,       // a [NOT] BETWEEN b AND c
  Tuple,         // (a, b, ...) including the list of IN (..); ROW(a, b)
  FuncCall,      // name([DISTINCT] args), CURRENT_TIMESTAMP without parentheses
  Case,          // CASE [operand] WHEN .. THEN .. [ELSE ..] END
  Subquery,      // ( SELECT ... ) in an expression or a FROM list
  Exists,        // EXISTS ( SELECT ... )
  Interval,      // INTERVAL expr unit
  Collate,       // expr COLLATE name
  Convert,       // CAST(expr AS type), CONVERT(expr, type)
  ConvertUsing,  // CONVERT(expr USING charset)
  GroupConcat,   // GROUP_CONCAT([DISTINCT] exprs [ORDER BY ..] [SEPARATOR 's'])
  Match,         // MATCH (cols) AGAINST (expr [modifier])
  Default,       // DEFAULT, DEFAULT(col)
  ValuesFunc,    // VALUES(col) in ON DUPLICATE KEY UPDATE
  Extract,       // EXTRACT(unit FROM expr)
};

// A readable name of a kind ("Select", "ColumnRef"), for messages.
std::string_view KindName(SyntaxKind kind) noexcept;

struct SyntaxNode {
  SyntaxKind kind;

 protected:
  explicit SyntaxNode(SyntaxKind k) noexcept : kind(k) {}
};

// Intermediate bases; they only document what may stand in a member.
struct Statement : SyntaxNode {
  using SyntaxNode::SyntaxNode;
};
struct Expr : SyntaxNode {
  using SyntaxNode::SyntaxNode;
};
struct TableExpr : SyntaxNode {
  using SyntaxNode::SyntaxNode;
};
struct SelectItem : SyntaxNode {
  using SyntaxNode::SyntaxNode;
};

template <SyntaxKind K, class Base>
struct NodeOf : Base {
  static constexpr SyntaxKind kKind = K;
  NodeOf() noexcept : Base(K) {}
};

template <class T>
T* As(SyntaxNode* node) noexcept {
  assert(node && node->kind == T::kKind);
  return static_cast<T*>(node);
}
template <class T>
const T* As(const SyntaxNode* node) noexcept {
  assert(node && node->kind == T::kKind);
  return static_cast<const T*>(node);
}
// The node as T, or null when it is null or of another kind.
template <class T>
T* Cast(SyntaxNode* node) noexcept {
  return node && node->kind == T::kKind ? static_cast<T*>(node) : nullptr;
}
template <class T>
const T* Cast(const SyntaxNode* node) noexcept {
  return node && node->kind == T::kKind ? static_cast<const T*>(node) : nullptr;
}

// ---------------------------------------------------------------------------
// Fixed texts. Members documented as "one of" hold exactly these views.

namespace text {
// Join kinds.
inline constexpr std::string_view kJoin = "join";             // [INNER] JOIN
inline constexpr std::string_view kCrossJoin = "cross join";  // CROSS JOIN
inline constexpr std::string_view kStraightJoin = "straight_join";
inline constexpr std::string_view kLeftJoin = "left join";    // LEFT [OUTER] JOIN
inline constexpr std::string_view kRightJoin = "right join";  // RIGHT [OUTER] JOIN
inline constexpr std::string_view kNaturalJoin = "natural join";
inline constexpr std::string_view kNaturalLeftJoin = "natural left join";
inline constexpr std::string_view kNaturalRightJoin = "natural right join";
// Union kinds (UNION DISTINCT arrives as "union").
inline constexpr std::string_view kUnion = "union";
inline constexpr std::string_view kUnionAll = "union all";
// Directions.
inline constexpr std::string_view kAsc = "asc";
inline constexpr std::string_view kDesc = "desc";
// Comparison operators (`Comparison::op`). "<>" arrives as "!=".
inline constexpr std::string_view kEq = "=";
inline constexpr std::string_view kLt = "<";
inline constexpr std::string_view kGt = ">";
inline constexpr std::string_view kLe = "<=";
inline constexpr std::string_view kGe = ">=";
inline constexpr std::string_view kNe = "!=";
inline constexpr std::string_view kNullSafeEq = "<=>";
inline constexpr std::string_view kIn = "in";
inline constexpr std::string_view kNotIn = "not in";
inline constexpr std::string_view kLike = "like";
inline constexpr std::string_view kNotLike = "not like";
inline constexpr std::string_view kRegexp = "regexp";  // REGEXP and RLIKE
inline constexpr std::string_view kNotRegexp = "not regexp";
// Binary operators (`Binary::op`). MOD arrives as "%".
inline constexpr std::string_view kPlus = "+";
inline constexpr std::string_view kMinus = "-";
inline constexpr std::string_view kMult = "*";
inline constexpr std::string_view kDiv = "/";
inline constexpr std::string_view kIntDiv = "div";
inline constexpr std::string_view kMod = "%";
inline constexpr std::string_view kBitAnd = "&";
inline constexpr std::string_view kBitOr = "|";
inline constexpr std::string_view kBitXor = "^";
inline constexpr std::string_view kShiftLeft = "<<";
inline constexpr std::string_view kShiftRight = ">>";
// Unary operators (`Unary::op`).
inline constexpr std::string_view kUMinus = "-";
inline constexpr std::string_view kUPlus = "+";
inline constexpr std::string_view kTilde = "~";
inline constexpr std::string_view kBang = "!";
inline constexpr std::string_view kBinary = "binary";
// IS tests (`Is::op`).
inline constexpr std::string_view kIsNull = "is null";
inline constexpr std::string_view kIsNotNull = "is not null";
inline constexpr std::string_view kIsTrue = "is true";
inline constexpr std::string_view kIsNotTrue = "is not true";
inline constexpr std::string_view kIsFalse = "is false";
inline constexpr std::string_view kIsNotFalse = "is not false";
inline constexpr std::string_view kIsUnknown = "is unknown";
inline constexpr std::string_view kIsNotUnknown = "is not unknown";
// Lock clauses (`Select::lock`, `Union::lock`).
inline constexpr std::string_view kForUpdate = "for update";
inline constexpr std::string_view kForUpdateNowait = "for update nowait";
inline constexpr std::string_view kForUpdateSkipLocked = "for update skip locked";
inline constexpr std::string_view kForShare = "for share";
inline constexpr std::string_view kForShareNowait = "for share nowait";
inline constexpr std::string_view kForShareSkipLocked = "for share skip locked";
inline constexpr std::string_view kLockInShareMode = "lock in share mode";
// Insert actions.
inline constexpr std::string_view kInsert = "insert";
inline constexpr std::string_view kReplace = "replace";
}  // namespace text

// ---------------------------------------------------------------------------
// Small value structs used in lists.

// ORDER BY item: expr [ASC|DESC].
struct OrderItem {
  Expr* expr = nullptr;
  std::string_view direction = text::kAsc;  // "asc" (also when omitted) or "desc"
};

// LIMIT count | LIMIT offset, count | LIMIT count OFFSET offset.
// At least one of the two is set.
struct Limit {
  Expr* offset = nullptr;     // null when absent
  Expr* count = nullptr;      // the row count
  bool offset_first = false;  // written LIMIT offset, count
};

struct ColumnRef;

// SET col = expr (UPDATE, INSERT ... SET, ON DUPLICATE KEY UPDATE).
// `expr` may be a `Default` node.
struct Assignment {
  ColumnRef* column = nullptr;
  Expr* expr = nullptr;
};

// CASE ... WHEN cond THEN result.
struct When {
  Expr* cond = nullptr;
  Expr* result = nullptr;
};

// USE|FORCE|IGNORE {INDEX|KEY} [FOR JOIN|FOR ORDER BY|FOR GROUP BY] (names).
struct IndexHint {
  std::string_view type;   // "use", "force" or "ignore"
  std::string_view scope;  // "", "join", "order by" or "group by"
  List<Ident> indexes;
};

// The target type of CAST / CONVERT: BINARY[(n)], CHAR[(n)] [CHARACTER SET cs],
// NCHAR[(n)], DATE, DATETIME[(n)], TIME[(n)], DECIMAL[(m[,d])],
// SIGNED [INTEGER], UNSIGNED [INTEGER], DOUBLE, FLOAT[(n)], REAL, JSON, YEAR.
struct ConvertType {
  std::string_view name;     // lower case: "char", "signed", "decimal", ...
  std::string_view length;   // digits, or empty
  std::string_view scale;    // digits, or empty
  std::string_view charset;  // as written, or empty
};

// ---------------------------------------------------------------------------
// Table references

// [qualifier.]name. An empty name means "no table" (a bare "*", an
// unqualified column).
struct TableName : NodeOf<SyntaxKind::TableName, TableExpr> {
  Ident name;
  Ident qualifier;  // database name, or empty
};

// A FROM / UPDATE / DELETE entry:
//   tbl_name [PARTITION (p, ...)] [[AS] alias] [index_hint ...]
//   (subquery) [AS] alias
struct AliasedTable : NodeOf<SyntaxKind::AliasedTable, TableExpr> {
  SyntaxNode* expr = nullptr;  // TableName or Subquery
  Ident alias;                 // empty when none
  List<Ident> partitions;
  List<IndexHint> hints;
};

// left JOIN right ON expr | USING (cols). For NATURAL joins and joins written
// without a condition both `on` and `using_cols` are empty.
struct Join : NodeOf<SyntaxKind::Join, TableExpr> {
  TableExpr* left = nullptr;
  std::string_view join;  // one of the join kinds in `text`
  TableExpr* right = nullptr;
  Expr* on = nullptr;
  List<Ident> using_cols;
};

// ( table_references ), e.g. FROM (a, b) or FROM (a JOIN b ON ...).
struct ParenTables : NodeOf<SyntaxKind::ParenTables, TableExpr> {
  List<TableExpr*> tables;
};

// ---------------------------------------------------------------------------
// Select-list items

// * (table.name empty), t.* or db.t.*.
struct StarItem : NodeOf<SyntaxKind::StarItem, SelectItem> {
  TableName table;  // an embedded TableName; table.name empty for a bare *
};

// expr [[AS] alias]; the alias may be written as an identifier or a string.
struct AliasedItem : NodeOf<SyntaxKind::AliasedItem, SelectItem> {
  Expr* expr = nullptr;
  Ident alias;  // empty when none
};

// ---------------------------------------------------------------------------
// Statements

// SELECT [ALL|DISTINCT|DISTINCTROW] [hints] items [FROM tables] [WHERE c]
//   [GROUP BY exprs [WITH ROLLUP]] [HAVING c] [ORDER BY items] [LIMIT ..]
//   [FOR UPDATE|FOR SHARE|LOCK IN SHARE MODE]
// Inside a UNION the arms carry no order_by, limit or lock: those belong to the
// Union node (MySQL applies them to the whole union).
struct Select : NodeOf<SyntaxKind::Select, Statement> {
  bool distinct = false;         // DISTINCT or DISTINCTROW
  List<std::string_view> hints;  // lower case: "sql_calc_found_rows", "straight_join", ...
  List<SelectItem*> items;
  List<TableExpr*> from;  // empty without FROM (also FROM DUAL)
  Expr* where = nullptr;
  List<Expr*> group_by;
  bool with_rollup = false;
  Expr* having = nullptr;
  List<OrderItem> order_by;
  Limit* limit = nullptr;
  std::string_view lock;  // empty or one of the lock clauses in `text`
};

// left UNION [ALL|DISTINCT] right, left-associative: a UNION b UNION c is
// Union(Union(a, b), c). Arms are Select, ParenSelect or (on the left) Union.
struct Union : NodeOf<SyntaxKind::Union, Statement> {
  std::string_view type;  // "union" or "union all"
  Statement* left = nullptr;
  Statement* right = nullptr;
  List<OrderItem> order_by;
  Limit* limit = nullptr;
  std::string_view lock;
};

// ( select_or_union ) standing as a statement or a union arm.
struct ParenSelect : NodeOf<SyntaxKind::ParenSelect, Statement> {
  Statement* inner = nullptr;  // Select, Union or ParenSelect
};

// One named query of a WITH clause: name [(columns)] AS (query).
struct CommonTable {
  Ident name;
  List<Ident> columns;         // empty when none were written
  Statement* query = nullptr;  // Select, Union or ParenSelect
};

// WITH [RECURSIVE] name [(columns)] AS (query), ... query. The named queries
// are the tables of the body (and of the named queries after them).
struct With : NodeOf<SyntaxKind::With, Statement> {
  bool recursive = false;
  List<CommonTable> tables;
  Statement* body = nullptr;  // Select, Union or ParenSelect
};

// {INSERT [IGNORE] | REPLACE} [INTO] t [PARTITION (p, ...)] [(cols)]
//   {VALUES|VALUE} (row), ... | SELECT ... | SET a = x, ...
//   [ON DUPLICATE KEY UPDATE a = x, ...]
// INSERT ... SET a = x, b = y arrives as columns (a, b) and one row (x, y).
struct Insert : NodeOf<SyntaxKind::Insert, Statement> {
  std::string_view action = text::kInsert;  // "insert" or "replace"
  bool ignore = false;
  std::string_view priority;  // "", "low_priority", "delayed" or "high_priority"
  TableName* table = nullptr;
  List<Ident> partitions;
  List<Ident> columns;          // empty when no column list was written
  List<List<Expr*>> rows;       // VALUES rows (an item may be a Default node)
  Statement* select = nullptr;  // INSERT ... SELECT (Select, Union or ParenSelect)
  List<Assignment> on_duplicate;
};

// UPDATE [LOW_PRIORITY] [IGNORE] tables SET a = x, ... [WHERE c]
//   [ORDER BY ..] [LIMIT n]
struct Update : NodeOf<SyntaxKind::Update, Statement> {
  bool ignore = false;
  bool low_priority = false;
  List<TableExpr*> tables;
  List<Assignment> set;
  Expr* where = nullptr;
  List<OrderItem> order_by;
  Limit* limit = nullptr;
};

// DELETE [LOW_PRIORITY] [QUICK] [IGNORE] forms:
//   FROM t [[AS] a] [PARTITION (p)] [WHERE c] [ORDER BY ..] [LIMIT n]
//       -> targets empty, tables = [AliasedTable t]
//   t1[.*], t2 FROM table_references [WHERE c]
//   FROM t1[.*], t2 USING table_references [WHERE c]
//       -> targets = [t1, t2], tables = the references
struct Delete : NodeOf<SyntaxKind::Delete, Statement> {
  bool ignore = false;
  bool low_priority = false;
  bool quick = false;
  List<TableName*> targets;
  List<TableExpr*> tables;
  List<Ident> partitions;  // single-table form only
  Expr* where = nullptr;
  List<OrderItem> order_by;
  Limit* limit = nullptr;
};

// CREATE {DATABASE|SCHEMA} [IF NOT EXISTS] name ...
// DROP {DATABASE|SCHEMA} [IF EXISTS] name
struct DbDdl : NodeOf<SyntaxKind::DbDdl, Statement> {
  std::string_view action;  // "create" or "drop"
  Ident name;
  bool if_exists = false;  // IF EXISTS / IF NOT EXISTS was written
};

// Schema statements other than databases; only the leading words are parsed,
// the rest is skipped (but still tokenised, so an unterminated string fails).
struct Ddl : NodeOf<SyntaxKind::Ddl, Statement> {
  std::string_view action;     // "create", "alter", "drop", "truncate" or "rename"
  std::string_view object;     // lower-case object word: "table", "index", "view", ... or ""
  TableName* table = nullptr;  // the first name after the object words, when found
};

// Statements recognised only to be refused; the rest of their text is skipped.
struct Set : NodeOf<SyntaxKind::Set, Statement> {};
struct Show : NodeOf<SyntaxKind::Show, Statement> {
  std::string_view what;  // the lower-case word after SHOW ("tables", "databases", ...)
};
struct Use : NodeOf<SyntaxKind::Use, Statement> {
  Ident db;  // empty for a bare USE
};
struct Begin : NodeOf<SyntaxKind::Begin, Statement> {};
struct Commit : NodeOf<SyntaxKind::Commit, Statement> {};
struct Rollback : NodeOf<SyntaxKind::Rollback, Statement> {};
struct Explain : NodeOf<SyntaxKind::Explain, Statement> {};
struct OtherAdmin : NodeOf<SyntaxKind::OtherAdmin, Statement> {
  std::string_view verb;  // lower case: "call", "lock", "grant", ...
};

// ---------------------------------------------------------------------------
// Expressions

enum class LiteralType : std::uint8_t {
  String,     // '..' or "..": content with escapes resolved
  Int,        // 42, -5
  Float,      // 1.5, .5, 1e10, -2.5E-3
  HexNum,     // 0x1F: text as written, with the 0x
  HexString,  // X'1F': the hex digits only
  Bit,        // b'0101' or 0b0101: the binary digits only
  ValueArg,   // "?" as ":v1", ":v2", ...; or a named ":name"
};

struct Literal : NodeOf<SyntaxKind::Literal, Expr> {
  LiteralType type = LiteralType::String;
  std::string_view value;
};

struct BoolLiteral : NodeOf<SyntaxKind::BoolLiteral, Expr> {
  bool value = false;
};

struct NullLiteral : NodeOf<SyntaxKind::NullLiteral, Expr> {};

// name, t.name or db.t.name. The qualifier is an embedded TableName whose
// name is empty for an unqualified column.
struct ColumnRef : NodeOf<SyntaxKind::ColumnRef, Expr> {
  Ident name;
  TableName qualifier;
};

// left op right, op one of the comparison texts in `text`. For "in" and
// "not in" the right side is a Tuple or a Subquery. `escape` is set only for
// [NOT] LIKE ... ESCAPE e.
struct Comparison : NodeOf<SyntaxKind::Comparison, Expr> {
  std::string_view op;
  Expr* left = nullptr;
  Expr* right = nullptr;
  Expr* escape = nullptr;
};

struct And : NodeOf<SyntaxKind::And, Expr> {
  Expr* left = nullptr;
  Expr* right = nullptr;
};
struct Or : NodeOf<SyntaxKind::Or, Expr> {
  Expr* left = nullptr;
  Expr* right = nullptr;
};
struct Xor : NodeOf<SyntaxKind::Xor, Expr> {
  Expr* left = nullptr;
  Expr* right = nullptr;
};
struct Not : NodeOf<SyntaxKind::Not, Expr> {
  Expr* operand = nullptr;
};

// ( expr ). A parenthesised list of two or more is a Tuple; a parenthesised
// SELECT is a Subquery.
struct Paren : NodeOf<SyntaxKind::Paren, Expr> {
  Expr* inner = nullptr;
};

// left op right, op one of the binary operator texts in `text`.
struct Binary : NodeOf<SyntaxKind::Binary, Expr> {
  std::string_view op;
  Expr* left = nullptr;
  Expr* right = nullptr;
};

// op operand: "-", "+", "~", "!" or "binary". Minus on a number literal is
// folded into the literal instead.
struct Unary : NodeOf<SyntaxKind::Unary, Expr> {
  std::string_view op;
  Expr* operand = nullptr;
};

// operand IS [NOT] NULL|TRUE|FALSE|UNKNOWN; op one of the IS texts in `text`.
struct Is : NodeOf<SyntaxKind::Is, Expr> {
  std::string_view op;
  Expr* operand = nullptr;
};

struct Between : NodeOf<SyntaxKind::Between, Expr> {
  bool negated = false;  // NOT BETWEEN
  Expr* operand = nullptr;
  Expr* from = nullptr;
  Expr* to = nullptr;
};

// (a, b, ...), ROW(a, b, ...), and the list of IN (...), even with one item.
struct Tuple : NodeOf<SyntaxKind::Tuple, Expr> {
  List<Expr*> items;
};

// [qualifier.]name([DISTINCT] args). COUNT(*) has one StarItem argument.
// Keyword-named functions (IF, LEFT, RIGHT, MOD, REPLACE, INSERT, CHAR, ...)
// and SUBSTRING(x FROM a FOR b) (as substring(x, a, b)) arrive here too.
// `bare` is set for CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME,
// CURRENT_USER, LOCALTIME, LOCALTIMESTAMP, UTC_DATE, UTC_TIME and
// UTC_TIMESTAMP written without parentheses.
struct FuncCall : NodeOf<SyntaxKind::FuncCall, Expr> {
  Ident qualifier;
  Ident name;  // as written
  bool distinct = false;
  bool bare = false;
  List<SelectItem*> args;  // AliasedItem (without alias) or StarItem
};

struct Case : NodeOf<SyntaxKind::Case, Expr> {
  Expr* operand = nullptr;  // CASE operand WHEN ..., null for CASE WHEN
  List<When> whens;
  Expr* else_result = nullptr;
};

// ( select_or_union ) in an expression or in a FROM list.
struct Subquery : NodeOf<SyntaxKind::Subquery, Expr> {
  Statement* stmt = nullptr;  // Select, Union or ParenSelect
};

struct Exists : NodeOf<SyntaxKind::Exists, Expr> {
  Subquery* subquery = nullptr;
};

// INTERVAL expr unit, unit in lower case ("day", "hour_minute", ...).
struct Interval : NodeOf<SyntaxKind::Interval, Expr> {
  Expr* value = nullptr;
  std::string_view unit;
};

struct Collate : NodeOf<SyntaxKind::Collate, Expr> {
  Expr* expr = nullptr;
  Ident collation;
};

// CAST(expr AS type) (is_cast) or CONVERT(expr, type).
struct Convert : NodeOf<SyntaxKind::Convert, Expr> {
  bool is_cast = false;
  Expr* expr = nullptr;
  ConvertType type;
};

struct ConvertUsing : NodeOf<SyntaxKind::ConvertUsing, Expr> {
  Expr* expr = nullptr;
  Ident charset;
};

struct GroupConcat : NodeOf<SyntaxKind::GroupConcat, Expr> {
  bool distinct = false;
  List<Expr*> exprs;
  List<OrderItem> order_by;
  bool has_separator = false;
  std::string_view separator;  // string content, escapes resolved
};

// MATCH (cols) AGAINST (expr [modifier]); modifier lower case: "",
// "in natural language mode", "in natural language mode with query expansion",
// "in boolean mode" or "with query expansion".
struct Match : NodeOf<SyntaxKind::Match, Expr> {
  List<ColumnRef*> columns;
  Expr* against = nullptr;
  std::string_view modifier;
};

// DEFAULT (in VALUES rows and SET) or DEFAULT(col).
struct Default : NodeOf<SyntaxKind::Default, Expr> {
  Ident column;  // empty for a bare DEFAULT
};

// VALUES(col), as used in ON DUPLICATE KEY UPDATE.
struct ValuesFunc : NodeOf<SyntaxKind::ValuesFunc, Expr> {
  ColumnRef* column = nullptr;
};

// EXTRACT(unit FROM expr), unit in lower case.
struct Extract : NodeOf<SyntaxKind::Extract, Expr> {
  std::string_view unit;
  Expr* expr = nullptr;
};

// ---------------------------------------------------------------------------
// The tree of one statement.

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The parsed statement; null until a parse succeeded.
  Statement* root = nullptr;
  // The tree's own copy of the statement text.
  std::string_view source;
  Arena arena;

  // Forgets the statement and keeps the inline arena block for reuse.
  void Reset() noexcept {
    root = nullptr;
    source = {};
    arena.Reset();
  }
};

}  // namespace zelk::ast
