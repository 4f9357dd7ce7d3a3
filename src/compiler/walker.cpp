// The statement and expression printers: one recursive walk over the syntax
// tree that prints the statement again, offering every name, literal,
// placeholder, operator, function call, alias, LIMIT clause and DELETE
// statement to the dialect hook.
//
// Name resolution. Each FROM / UPDATE / DELETE table list becomes a list of
// sources (alias, table as written, table as the catalogue spells it). The
// catalogue spelling is asked of the hook once per source when the list is
// printed, not once per column reference: the hooks are stateless, so the
// answer is the same, and a column reference then costs one hook call.
// A qualified column resolves against the source its alias names, in this
// statement or an enclosing one (a correlated subquery); an unqualified one
// against the one source whose catalogue (or derived select list) holds it.
// Clauses that the three servers do not spell alike (LIMIT aside, which the
// hook decides) are refused with an error naming the clause, never dropped.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/ast.h"
#include "compiler/dialect.h"
#include "compiler/lower_name.h"
#include "compiler/parser.h"
#include "compiler/text.h"
#include "core/ascii.h"
#include "zelk/compiler.h"

namespace zelk {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kLimitUnhandled =
    "It looks like you forget handle Nt value OffsetAndLimit in Resolver function";

// A statement or expression kind the printers do not print: returned like
// every other refusal, since statements come from outside.
Error unsupported(std::string_view format, std::string_view name) {
  return Error(Format(format, {name}));
}

std::string_view typeName(const ast::SyntaxNode* node) {
  return node ? ast::KindName(node->kind) : kNil;
}

// A clause the servers do not express alike: refused rather than dropped.
Error clauseRefused(std::string_view clause) {
  return Error(Format("not support clause: %s", {clause}));
}

// A name qualified by a database (db.table, db.table.column, db.table.*,
// db.function()) names something outside the tenant's own database, whose
// catalogue the statement is compiled against: on MySQL another tenant's
// database, elsewhere a schema of another meaning. Refused, never printed.
Error qualifierRefused(std::string_view qualifier) {
  static const QuoteIdentifier backquotes{"`", "`"};
  return Error(
      Format("not support database qualifier %s: a statement names only its own "
             "database's tables and functions",
             {backquotes.Quote({qualifier})}));
}

// A relation that the tenant's catalogue lacks: the server's own catalogue
// (pg_stat_activity, sysobjects), or a table of nobody's. The tenant's
// database has no such table of its own, which is what the category says.
Error tableRefused(std::string_view name) {
  static const QuoteIdentifier backquotes{"`", "`"};
  return Error(Format("not support table %s: a statement names only its own database's tables",
                      {backquotes.Quote({name})}),
               ErrorCategory::UndefinedTable);
}

// A function name printed as written must read as a plain name on every
// server: a letter, "_" or a non-ASCII byte first, then also digits and "$".
// PostgreSQL reads a leading "$" as a parameter or the start of a
// dollar-quoted string, which would swallow the rest of the statement.
bool plainFunctionName(std::string_view name) {
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '$'; });
}

// Whether two names are one once lowered as the dictionary lowers names
// (Unicode); ASCII names are compared without building the lowered texts.
bool sameLoweredName(std::string_view a, std::string_view b) {
  if (ascii::equalsIgnoreCase(a, b)) return true;
  bool plain = std::all_of(a.begin(), a.end(), [](char c) { return (unsigned char)c < 0x80; }) &&
               std::all_of(b.begin(), b.end(), [](char c) { return (unsigned char)c < 0x80; });
  return !plain && ToLower(a) == ToLower(b);
}

// A node of kind `nt`, reset, whose texts keep their capacity from one use
// to the next on this thread, so that the names, fields and literals of a
// statement are offered without an allocation once warm. Only for kinds
// whose node is read back before another node of the same kind is offered
// (not Alias: an aliased subquery offers aliases of its own in between).
// Makes `n` a fresh node of kind `nt`, keeping its texts' capacity.
void resetNode(Node& n, NodeType nt) {
  n.Nt = nt;
  n.V.clear();
  n.C.clear();
  n.Offset.clear();
  n.Limit.clear();
  n.Un = nullptr;
  n.IsResolved = false;
  n.Kind = LiteralKind::Unknown;
  n.Ordered = n.OffsetFirst = false;
  n.Table.clear();
  n.ColumnAt = std::string::npos;
  n.Unknown = false;
}

Node& reusedNode(NodeType nt) {
  thread_local std::array<Node, 15> nodes;
  Node& n = nodes[static_cast<std::size_t>(nt)];
  resetNode(n, nt);
  return n;
}

// Storage of type T from a per-thread stack whose items keep their capacity
// from one use to the next. Uses nest (a clause holds a subquery with
// clauses of its own), so items are taken and given back in reverse order,
// which the scope of this holder guarantees.
template <class T>
class Pooled {
 public:
  Pooled() : item_(take()) {}
  ~Pooled() { --taken(); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  T& operator*() const noexcept { return item_; }
  T* operator->() const noexcept { return &item_; }

 private:
  static std::size_t& taken() {
    thread_local std::size_t count = 0;
    return count;
  }
  static T& take() {
    thread_local std::vector<std::unique_ptr<T>> items;  // taken items never move
    std::size_t& count = taken();
    if (count == items.size()) items.push_back(std::make_unique<T>());
    return *items[count++];
  }

  T& item_;
};

// An empty text for a clause (or a piece) printed apart before it is placed.
class ClauseText : public Pooled<PrintedText> {
 public:
  ClauseText() { (**this).clear(); }
};

// A Function node with `args` empty arguments; the arguments are kept, not
// cleared, so that their texts keep their capacity too.
class FunctionNode : public Pooled<Node> {
 public:
  explicit FunctionNode(std::size_t args) {
    Node& n = **this;
    std::vector<Node> kept;
    kept.swap(n.C);
    resetNode(n, NodeType::Function);
    n.C.swap(kept);
    if (n.C.size() != args) n.C.resize(args);
    for (Node& a : n.C) resetNode(a, NodeType::FunctionArg);
  }
};

// `name` in the dialect's quotes (see QuoteIdentifier::AppendQuoted).
void appendQuoted(PrintedText& out, const QuoteIdentifier& quote, std::string_view name) {
  if (singleCharQuotes(quote)) {
    out.appendQuoted(name, quote.Left[0], quote.Right[0]);
    return;
  }
  std::string quoted;
  quote.AppendQuoted(quoted, name);
  out.append(quoted);
}

// The left spine of a chain (a + b - c, a AND b AND c), from its top down,
// in storage kept from one use to the next on this thread.
class Spine : public Pooled<std::vector<const ast::SyntaxNode*>> {
 public:
  Spine() { (**this).clear(); }
};

// Operator nodes for a chain's operators, reset, keeping their texts.
class OperatorNodes : public Pooled<std::vector<Node>> {
 public:
  explicit OperatorNodes(std::size_t count) {
    std::vector<Node>& nodes = **this;
    if (nodes.size() != count) nodes.resize(count);
    for (Node& n : nodes) resetNode(n, NodeType::Unary);
  }
};

// " op ", in one append (operators are short).
void appendOperator(PrintedText& out, std::string_view op) {
  char spaced[16];
  if (op.size() + 2 > sizeof spaced) {
    out.append(" "sv).append(op).append(" "sv);
    return;
  }
  spaced[0] = ' ';
  std::memcpy(spaced + 1, op.data(), op.size());
  spaced[op.size() + 1] = ' ';
  out.append(std::string_view(spaced, op.size() + 2));
}

// Where the printed column starts in the text a hook gave for a Field node:
// where the hook says, or else past the printed table and its dot (0 when
// there is none).
std::size_t columnStart(const Node& field, const QuoteIdentifier& quote) {
  if (field.ColumnAt <= field.V.size()) return field.ColumnAt;
  return printedColumnAt(field.V, quote);
}

// One table-list entry that column names resolve against. Its texts live
// in the statement's tree.
struct Source {
  std::string_view alias;      // as written; empty when none
  std::string_view name;       // table name as written; empty for a derived table
  std::string_view printed;    // the hook's answer for the name
  std::string_view catalogue;  // the table as the hook resolved it, unquoted
  // A derived table: the names of its columns as its select list prints them
  // (empty where a name cannot be known, as for "*").
  std::vector<std::string> columns;

  bool derived() const { return name.empty(); }
  // The column of a derived table that `col` names (MySQL compares column
  // names without case), or null.
  const std::string* derivedColumn(std::string_view col) const;
};

const std::string* Source::derivedColumn(std::string_view col) const {
  for (const std::string& c : columns) {
    if (!c.empty() && sameLoweredName(c, col)) return &c;
  }
  return nullptr;
}

// Whether an entry of a table list (joins looked into) carries the alias
// `name`.
bool aliasIn(const ast::List<ast::TableExpr*>& list, std::string_view name);

bool aliasIn(const ast::TableExpr* entry, std::string_view name) {
  if (auto* j = ast::Cast<ast::Join>(entry))
    return aliasIn(j->left, name) || aliasIn(j->right, name);
  if (auto* p = ast::Cast<ast::ParenTables>(entry)) return aliasIn(p->tables, name);
  auto* at = ast::Cast<ast::AliasedTable>(entry);
  return at && !at->alias.empty() && sameLoweredName(at->alias, name);
}

bool aliasIn(const ast::List<ast::TableExpr*>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ast::TableExpr* e) { return aliasIn(e, name); });
}

class Walker {
 public:
  // The table list's storage is kept per thread from one statement to the
  // next (a walker made while another runs gets fresh storage).
  Walker(const Compiler& owner, ast::Statement* original, ast::Arena& arena, bool ownTablesOnly)
      : owner_(owner),
        ownTablesOnly_(ownTablesOnly),
        hook_(dialect::builtinHookOf(owner.OnCompiler)),
        builtinHook_(hook_ != dialect::BuiltinHook::None),
        quote_(owner.Quote),
        original_(original),
        arena_(arena),
        sources_(std::move(spare())) {
    sources_.clear();
  }
  ~Walker() { spare() = std::move(sources_); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  Error walkOnStatement(ast::Statement* stmt, PrintedText& out);
  Error walkOnSelectOnly(ast::Select& sel, PrintedText& out);
  // Whether a name offered so far was one the dictionaries lack.
  bool metUnknownName() const { return metUnknownName_; }

 private:
  static std::vector<Source>& spare() {
    thread_local std::vector<Source> sources;
    return sources;
  }
  Error offer(Node& node) const {
    Error err = owner_.OnParse(node);
    metUnknownName_ = metUnknownName_ || node.Unknown;
    return err;
  }
  std::string_view resolvedTable(const Node& table);

  // Statements.
  Error walkOnWith(ast::With& w, PrintedText& out);
  Error walkOnSelect(ast::Select& sel, PrintedText& out);
  Error walkOnConditions(const ast::Select& sel, PrintedText& out);
  Error walkOnUnion(ast::Union& u, PrintedText& out);
  Error walkOnInsert(ast::Insert& ins, PrintedText& out);
  Error walkOnUpdate(ast::Update& upd, PrintedText& out);
  Error walkOnDelete(ast::Delete& del, PrintedText& out);
  Error walkOnUnionArm(ast::Statement* arm, PrintedText& out);
  bool writesAsWritten(const ast::List<ast::TableExpr*>& tables) const;
  Error walkOnAssignments(const ast::Update& upd, PrintedText& out);
  Error walkOnUpdateAsWritten(ast::Update& upd, PrintedText& out);
  Error walkOnUpdateFromList(ast::Update& upd, PrintedText& out);
  Error walkOnUpdateAliasTarget(ast::Update& upd, PrintedText& out);
  Error assignedSource(const ast::Update& upd, std::size_t& index) const;
  std::string writtenTable(const Source& s) const;
  Error flattenInnerJoins(ast::TableExpr* entry, std::vector<ast::AliasedTable*>& tables,
                          std::vector<const ast::Expr*>& conditions);
  Error collectSources(const ast::List<ast::TableExpr*>& list,
                       std::vector<ast::AliasedTable*>& tables,
                       std::vector<const ast::Expr*>& conditions);
  Error walkOnFromList(const std::vector<ast::AliasedTable*>& tables, std::size_t written,
                       const std::vector<const ast::Expr*>& conditions, const ast::Expr* where,
                       PrintedText& others, PrintedText& condition);
  const Source* sourceNamed(std::string_view name) const;

  // Tables.
  Error walkOnTable(const ast::List<ast::TableExpr*>& list, PrintedText& out);
  Error extractAllTableInfo(ast::TableExpr* entry, bool top);
  Error walkOnTableEntry(ast::TableExpr* entry, bool inJoin, std::size_t& source, PrintedText& out);
  Error walkOnJoinTable(ast::Join& j, std::size_t& source, PrintedText& out);
  Error walkOnTableName(const ast::TableName& t, bool addSource, PrintedText& out,
                        const ast::List<ast::TableExpr*>* aliases = nullptr);
  bool inCatalogue(std::string_view table) const;
  // `offered` is the TableName node the hook answered for `table`: the
  // dialect hooks say there whether the dictionary holds it.
  Error ownTable(const Node& offered, std::string_view table) const {
    if (!ownTablesOnly_ || offered.IsResolved) return {};
    return unknownTable(table);
  }
  Error unknownTable(std::string_view table) const;
  Error ownQualifier(const Node& offered, std::string_view name) const;
  bool namesSource(std::string_view name) const;

  // Expressions.
  Error walkSQLNode(const ast::SyntaxNode* node, PrintedText& out);
  Error walkOnSelectItem(const ast::SyntaxNode* item, PrintedText& out);
  Error walkOnLiteral(const ast::Literal& lit, PrintedText& out);
  Error walkOnColName(const ast::ColumnRef& ref, PrintedText& out, std::size_t* column = nullptr);
  Error walkOnColIdent(ast::Ident id, PrintedText& out);
  Error walkOnAliasedColumn(const Source& s, std::string_view col, PrintedText& out,
                            std::size_t* column);
  Error offerField(std::string_view table, std::string_view col, PrintedText& out,
                   std::size_t* column);
  Error walkOnBinaryExpr(const ast::Binary& b, PrintedText& out);
  Error walkOnComparison(const ast::Comparison& c, PrintedText& out);
  Error walkOnComparisonRight(const ast::Comparison& c, std::size_t leftStart, PrintedText& out);
  template <class Op>
  Error walkChain(const ast::SyntaxNode* node, std::string_view op, PrintedText& out);
  Error walkSQLParen(const ast::Paren& p, PrintedText& out);
  Error walkOnFuncExpr(const ast::FuncCall& f, PrintedText& out);
  Error walkOnCaseExpr(const ast::Case& c, PrintedText& out);
  Error walkOnSubquery(const ast::Subquery& s, PrintedText& out);
  Error walkComparedValue(const ast::Comparison& c, PrintedText& out);
  Error walkOnLimit(const ast::Limit& l, bool ordered, PrintedText& out);
  Error walkOnOrderBy(const ast::List<ast::OrderItem>& items, const ast::Select* aliases,
                      PrintedText& out);
  Error walkOnExprList(const ast::List<ast::Expr*>& list, PrintedText& out);
  Error walkOnGroupBy(const ast::Select& sel, PrintedText& out);
  bool catalogueHolds(std::string_view col) const;
  const Source* holderOf(const std::vector<Source>& list, std::string_view col, int& count) const;
  bool fullyKnown(const std::vector<Source>& list) const;

  std::string outputName(const ast::SelectItem* item, std::string_view printedColumn) const;
  const Source* findAlias(std::string_view alias) const;
  const Source* sourceOf(std::string_view col) const;
  const ast::AliasedItem* selectAlias(const ast::Select& sel, std::string_view name) const;

  const Compiler& owner_;
  const bool ownTablesOnly_;  // refuses relations the dictionary lacks
  // Which dialect's own hook is set, if any: with one, names and
  // placeholders are printed by its printers directly, without a node (an
  // application's hook is offered every one).
  const dialect::BuiltinHook hook_;
  const bool builtinHook_;  // hook_ is not None
  const QuoteIdentifier& quote_;
  ast::Statement* original_;
  ast::Arena& arena_;  // the tree's: texts kept for the whole walk go here
  SqlTypeEnum sqlType_ = SqlTypeEnum::Unknown;
  int params_ = 0;               // placeholders printed so far
  std::vector<Source> sources_;  // the current table list
  mutable bool metUnknownName_ = false;
  std::vector<std::vector<Source>> outer_;  // enclosing statements', innermost last
  ast::Select* currentSelect_ = nullptr;    // whose ORDER BY row_number takes
  // While a derived table prints: its select, and where its column names go.
  const ast::Select* captureSelect_ = nullptr;
  std::vector<std::string>* captureColumns_ = nullptr;
  // The named queries of the statement's WITH clause printed so far.
  struct CommonTable {
    std::string_view name;     // as written
    std::string_view printed;  // quoted
    std::vector<std::string> columns;
  };
  std::vector<CommonTable> commonTables_;
  const CommonTable* commonTable(std::string_view name) const;
};

// ---------------------------------------------------------------------------
// Statements

Error Walker::walkOnStatement(ast::Statement* stmt, PrintedText& out) {
  sources_.clear();
  switch (stmt ? stmt->kind : ast::SyntaxKind::OtherAdmin) {
    case ast::SyntaxKind::Select:
      return walkOnSelect(*ast::As<ast::Select>(stmt), out);
    case ast::SyntaxKind::Union:
      return walkOnUnion(*ast::As<ast::Union>(stmt), out);
    case ast::SyntaxKind::With:
      return walkOnWith(*ast::As<ast::With>(stmt), out);
    case ast::SyntaxKind::Insert:
      return walkOnInsert(*ast::As<ast::Insert>(stmt), out);
    case ast::SyntaxKind::Update:
      return walkOnUpdate(*ast::As<ast::Update>(stmt), out);
    case ast::SyntaxKind::Delete:
      return walkOnDelete(*ast::As<ast::Delete>(stmt), out);
    default:
      return unsupported("unsupported statement type %T", typeName(stmt));
  }
}

// WITH name [(columns)] AS (query), ... body. Each named query is a table
// of those after it and of the body: a derived table whose columns are its
// column list, or else its select list's. A name may not refer to its own
// query: RECURSIVE is not written alike on every server.
Error Walker::walkOnWith(ast::With& w, PrintedText& out) {
  if (w.recursive) return clauseRefused("WITH RECURSIVE");
  out.append("WITH "sv);
  for (std::uint32_t i = 0; i < w.tables.size(); ++i) {
    const ast::CommonTable& t = w.tables[i];
    if (i) out.append(", "sv);
    CommonTable named;
    named.name = t.name;
    const std::size_t start = out.size();
    appendQuoted(out, quote_, t.name);
    named.printed = arena_.Copy(std::string_view(out).substr(start));
    if (!t.columns.empty()) {
      out.append(" ("sv);
      for (std::uint32_t c = 0; c < t.columns.size(); ++c) {
        if (c) out.append(", "sv);
        appendQuoted(out, quote_, t.columns[c]);
        named.columns.emplace_back(t.columns[c]);
      }
      out.push_back(')');
    }
    out.append(" AS ("sv);
    const ast::Statement* first = t.query;
    while (auto* u = ast::Cast<ast::Union>(first)) first = u->left;
    std::vector<std::string> selected;
    if (t.columns.empty()) {
      captureSelect_ = ast::Cast<ast::Select>(first);
      captureColumns_ = &selected;
    }
    Error err = walkOnStatement(t.query, out);
    captureSelect_ = nullptr;
    captureColumns_ = nullptr;
    if (err) return err;
    out.push_back(')');
    if (t.columns.empty()) named.columns = std::move(selected);
    commonTables_.push_back(std::move(named));
  }
  out.push_back(' ');
  return walkOnStatement(w.body, out);
}

const Walker::CommonTable* Walker::commonTable(std::string_view name) const {
  for (const CommonTable& t : commonTables_) {
    if (sameLoweredName(t.name, name)) return &t;
  }
  return nullptr;
}

Error Walker::walkOnSelectOnly(ast::Select& sel, PrintedText& out) {
  out.append("SELECT "sv);
  for (std::uint32_t i = 0; i < sel.items.size(); ++i) {
    if (i) out.append(", "sv);
    if (Error e = walkOnSelectItem(sel.items[i], out)) return e;
  }
  return {};
}

Error Walker::walkOnSelect(ast::Select& sel, PrintedText& out) {
  if (!sel.lock.empty()) return clauseRefused(ascii::toUpper(sel.lock));
  if (sel.with_rollup) return clauseRefused("WITH ROLLUP");
  ast::Select* enclosing = currentSelect_;
  currentSelect_ = &sel;

  // The FROM list first: it fills the table list every column resolves
  // against, and row_number in the select list takes the ORDER BY.
  ClauseText fromText;
  PrintedText& from = *fromText;
  if (!sel.from.empty()) {
    if (Error e = walkOnTable(sel.from, from)) return e;
  }
  out.append(sel.distinct ? "SELECT DISTINCT " : "SELECT ");
  std::vector<std::string>* columns = captureSelect_ == &sel ? captureColumns_ : nullptr;
  for (std::uint32_t i = 0; i < sel.items.size(); ++i) {
    if (i) out.append(", "sv);
    if (!columns) {
      if (Error e = walkOnSelectItem(sel.items[i], out)) return e;
      continue;
    }
    // A derived table's select list: note the name each column gets.
    auto* item = ast::Cast<ast::AliasedItem>(sel.items[i]);
    auto* bare = item && item->alias.empty() ? ast::Cast<ast::ColumnRef>(item->expr) : nullptr;
    std::size_t column = 0;
    if (Error e = bare ? walkOnColName(*bare, out, &column) : walkOnSelectItem(sel.items[i], out)) {
      return e;
    }
    columns->push_back(outputName(sel.items[i], bare ? std::string_view(out).substr(column) : ""));
  }
  if (!from.empty()) out.append(" FROM "sv).append(from);
  if (Error e = walkOnConditions(sel, out)) return e;
  if (!sel.order_by.empty()) {
    out.append(" ORDER BY "sv);
    if (Error e = walkOnOrderBy(sel.order_by, &sel, out)) return e;
  }
  if (sel.limit) {
    out.push_back(' ');
    if (Error e = walkOnLimit(*sel.limit, !sel.order_by.empty(), out)) return e;
  }
  currentSelect_ = enclosing;
  return {};
}

// WHERE, GROUP BY and HAVING. They are walked GROUP BY first and WHERE
// last but printed WHERE first; without GROUP BY and HAVING (the usual
// statement) the condition prints in place, with no text apart.
Error Walker::walkOnConditions(const ast::Select& sel, PrintedText& out) {
  if (sel.group_by.empty() && !sel.having) {
    if (!sel.where) return {};
    out.append(" WHERE "sv);
    const std::size_t start = out.size();
    if (Error e = walkSQLNode(sel.where, out)) return e;
    if (out.size() == start) out.resize(start - " WHERE "sv.size());
    return {};
  }
  ClauseText groupByText, havingText, whereText;
  PrintedText& groupBy = *groupByText;
  PrintedText& having = *havingText;
  PrintedText& where = *whereText;
  if (!sel.group_by.empty()) {
    if (Error e = walkOnGroupBy(sel, groupBy)) return e;
  }
  if (sel.having) {
    if (Error e = walkSQLNode(sel.having, having)) return e;
  }
  if (sel.where) {
    if (Error e = walkSQLNode(sel.where, where)) return e;
  }
  if (!where.empty()) out.append(" WHERE "sv).append(where);
  if (!groupBy.empty()) out.append(" GROUP BY "sv).append(groupBy);
  if (!having.empty()) out.append(" HAVING "sv).append(having);
  return {};
}

Error Walker::walkOnUnionArm(ast::Statement* arm, PrintedText& out) {
  sources_.clear();
  if (!arm || arm->kind != ast::SyntaxKind::Select)
    return unsupported("unsupported type %s in parser.walkSQLNode", typeName(arm));
  return walkOnSelect(*ast::As<ast::Select>(arm), out);
}

Error Walker::walkOnUnion(ast::Union& u, PrintedText& out) {
  if (!u.order_by.empty()) return clauseRefused("ORDER BY of UNION");
  if (u.limit) return clauseRefused("LIMIT of UNION");
  if (!u.lock.empty()) return clauseRefused(ascii::toUpper(u.lock));
  if (Error e = walkOnUnionArm(u.left, out)) return e;
  out.push_back(' ');
  out.append(u.type);
  out.push_back(' ');
  return walkOnUnionArm(u.right, out);
}

Error Walker::walkOnInsert(ast::Insert& ins, PrintedText& out) {
  if (ins.action == ast::text::kReplace) return clauseRefused("REPLACE");
  if (ins.ignore) return clauseRefused("INSERT IGNORE");
  if (!ins.on_duplicate.empty()) return clauseRefused("ON DUPLICATE KEY UPDATE");
  if (!ins.partitions.empty()) return clauseRefused("PARTITION");
  sqlType_ = SqlTypeEnum::Insert;
  out.append("INSERT INTO "sv);
  if (Error e = walkOnTableName(*ins.table, true, out)) return e;
  // Without a column list, no parentheses: "()" is MySQL's alone, and there
  // it only goes with rows of no values.
  if (!ins.columns.empty()) {
    out.append(" ("sv);
    for (std::uint32_t i = 0; i < ins.columns.size(); ++i) {
      if (i) out.append(", "sv);
      if (Error e = walkOnColIdent(ins.columns[i], out)) return e;
    }
    out.append(")"sv);
  }
  if (ins.select) {
    if (ins.select->kind != ast::SyntaxKind::Select) {
      return unsupported("unsupported type %s in parser.walkOnInsert", typeName(ins.select));
    }
    sqlType_ = SqlTypeEnum::Select;
    out.push_back(' ');
    return walkOnSelect(*ast::As<ast::Select>(ins.select), out);
  }
  const bool defaults = ins.columns.empty() && !ins.rows.empty() && ins.rows[0].empty();
  if (defaults && owner_.Traits.DefaultValuesInsert) {
    // A row of default values; the servers that spell it so take one only.
    if (ins.rows.size() > 1) {
      return Error("not support INSERT of several rows of default values on this server");
    }
    out.append(" DEFAULT VALUES"sv);
    return {};
  }
  if (defaults) out.append(" ()"sv);
  out.append(" VALUES "sv);
  for (std::uint32_t r = 0; r < ins.rows.size(); ++r) {
    if (r) out.append(", "sv);
    out.push_back('(');
    if (Error e = walkOnExprList(ins.rows[r], out)) return e;
    out.push_back(')');
  }
  return {};
}

Error Walker::walkOnUpdate(ast::Update& upd, PrintedText& out) {
  if (!upd.order_by.empty()) return clauseRefused("ORDER BY of UPDATE");
  if (upd.limit) return clauseRefused("LIMIT of UPDATE");
  if (upd.ignore) return clauseRefused("UPDATE IGNORE");
  sqlType_ = SqlTypeEnum::Update;
  Error err;
  auto form = owner_.Traits.JoinedWrites;
  // One table under its own name is written alike everywhere; PostgreSQL
  // also takes one aliased table as written.
  const bool oneTable = upd.tables.size() == 1 && ast::Cast<ast::AliasedTable>(upd.tables[0]);
  if (writesAsWritten(upd.tables) || (oneTable && form == DialectTraits::JoinedWrite::FromList)) {
    form = DialectTraits::JoinedWrite::AsWritten;
  }
  switch (form) {
    case DialectTraits::JoinedWrite::AsWritten:
      err = walkOnUpdateAsWritten(upd, out);
      break;
    case DialectTraits::JoinedWrite::FromList:
      err = walkOnUpdateFromList(upd, out);
      break;
    case DialectTraits::JoinedWrite::AliasTarget:
      err = walkOnUpdateAliasTarget(upd, out);
      break;
  }
  sqlType_ = SqlTypeEnum::Unknown;
  return err;
}

// Whether the table list of an UPDATE or DELETE is one table under its own
// name, which every server writes the same way.
bool Walker::writesAsWritten(const ast::List<ast::TableExpr*>& tables) const {
  if (tables.size() != 1) return false;
  auto* at = ast::Cast<ast::AliasedTable>(tables[0]);
  return at && at->alias.empty();
}

Error Walker::walkOnAssignments(const ast::Update& upd, PrintedText& out) {
  for (std::uint32_t i = 0; i < upd.set.size(); ++i) {
    if (i) out.append(", "sv);
    const std::size_t start = out.size();
    std::size_t column = start;
    if (Error e = walkOnColName(*upd.set[i].column, out, &column)) return e;
    if (owner_.Traits.BareUpdateTargets) out.erase(start, column - start);
    out.append(" = "sv);
    if (Error e = walkSQLNode(upd.set[i].expr, out)) return e;
  }
  return {};
}

Error Walker::walkOnUpdateAsWritten(ast::Update& upd, PrintedText& out) {
  out.append("UPDATE "sv);
  if (Error e = walkOnTable(upd.tables, out)) return e;
  out.append(" SET "sv);
  if (Error e = walkOnAssignments(upd, out)) return e;
  sqlType_ = SqlTypeEnum::Unknown;
  if (upd.where) {
    out.append(" WHERE "sv);
    if (Error e = walkSQLNode(upd.where, out)) return e;
  }
  return {};
}

// The one source every SET column belongs to: the table the UPDATE writes.
Error Walker::assignedSource(const ast::Update& upd, std::size_t& index) const {
  const Source* target = nullptr;
  for (const ast::Assignment& a : upd.set) {
    const ast::ColumnRef& ref = *a.column;
    const Source* s =
        ref.qualifier.name.empty() ? sourceOf(ref.name) : sourceNamed(ref.qualifier.name);
    if (!s || s->derived() || (target && s != target)) {
      return Error(
          "not support UPDATE of several tables, or of a column whose table is unknown, "
          "on this server: qualify every SET column with the one table written");
    }
    target = s;
  }
  if (!target) return Error("syntax error");
  index = std::size_t(target - sources_.data());
  return {};
}

// The written table as the statement's head: its name, and its alias.
std::string Walker::writtenTable(const Source& s) const {
  std::string head(s.printed);
  if (!s.alias.empty()) {
    head.append(" AS "sv);
    quote_.AppendQuoted(head, s.alias);
  }
  return head;
}

// The entries of a table list and the conditions of its joins, for a
// server that names the written table apart and lists the others with
// their join conditions moved to WHERE. Only inner joins mean the same
// there.
Error Walker::flattenInnerJoins(ast::TableExpr* entry, std::vector<ast::AliasedTable*>& tables,
                                std::vector<const ast::Expr*>& conditions) {
  if (auto* j = ast::Cast<ast::Join>(entry)) {
    if (j->join != ast::text::kJoin && j->join != ast::text::kCrossJoin &&
        j->join != ast::text::kStraightJoin) {
      return Error(Format("not support %s in an UPDATE or DELETE of joined tables on this server",
                          {ascii::toUpper(j->join)}));
    }
    if (!j->using_cols.empty())
      return unsupported("unsupported type %s in parser.walkSQLNode", "<nil>");
    if (Error e = flattenInnerJoins(j->left, tables, conditions)) return e;
    if (Error e = flattenInnerJoins(j->right, tables, conditions)) return e;
    if (j->on) conditions.push_back(j->on);
    return {};
  }
  auto* at = ast::Cast<ast::AliasedTable>(entry);
  if (!at) return unsupported("unsupported type %s in parser.walkOnTable", typeName(entry));
  tables.push_back(at);
  return {};
}

// The tables other than the written one, and the join conditions and the
// WHERE condition joined by AND, each in parentheses.
Error Walker::walkOnFromList(const std::vector<ast::AliasedTable*>& tables, std::size_t written,
                             const std::vector<const ast::Expr*>& conditions,
                             const ast::Expr* where, PrintedText& others, PrintedText& condition) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i == written) continue;
    if (!others.empty()) others.append(", "sv);
    std::size_t source = i;
    if (Error e = walkOnTableEntry(tables[i], false, source, others)) return e;
  }
  auto add = [&](const ast::Expr* e) -> Error {
    if (!condition.empty()) condition.append(" AND "sv);
    condition.push_back('(');
    if (Error err = walkSQLNode(e, condition)) return err;
    condition.push_back(')');
    return {};
  };
  for (const ast::Expr* c : conditions) {
    if (Error e = add(c)) return e;
  }
  if (where) return add(where);
  return {};
}

Error Walker::collectSources(const ast::List<ast::TableExpr*>& list,
                             std::vector<ast::AliasedTable*>& tables,
                             std::vector<const ast::Expr*>& conditions) {
  for (ast::TableExpr* entry : list) {
    if (Error e = flattenInnerJoins(entry, tables, conditions)) return e;
  }
  sources_.clear();
  for (ast::TableExpr* entry : list) {
    if (Error e = extractAllTableInfo(entry, true)) return e;
  }
  return {};
}

// UPDATE t [AS a] SET ... FROM others WHERE (join conditions) AND (where).
Error Walker::walkOnUpdateFromList(ast::Update& upd, PrintedText& out) {
  std::vector<ast::AliasedTable*> tables;
  std::vector<const ast::Expr*> conditions;
  if (Error e = collectSources(upd.tables, tables, conditions)) return e;
  std::size_t written = 0;
  if (Error e = assignedSource(upd, written)) return e;
  PrintedText others, condition, sets;
  if (Error e = walkOnFromList(tables, written, conditions, nullptr, others, condition)) return e;
  if (Error e = walkOnAssignments(upd, sets)) return e;
  sqlType_ = SqlTypeEnum::Unknown;
  if (upd.where) {
    std::vector<const ast::Expr*> none;
    PrintedText ignored;
    if (Error e = walkOnFromList({}, 0, none, upd.where, ignored, condition)) return e;
  }
  out.append("UPDATE "sv).append(writtenTable(sources_[written])).append(" SET "sv).append(sets);
  if (!others.empty()) out.append(" FROM "sv).append(others);
  if (!condition.empty()) out.append(" WHERE "sv).append(condition);
  return {};
}

// UPDATE a SET ... FROM t AS a JOIN ... WHERE ...: the table list keeps its
// joins, but prints after SET, so placeholders in both would change places.
Error Walker::walkOnUpdateAliasTarget(ast::Update& upd, PrintedText& out) {
  PrintedText tables, sets;
  const int before = params_;
  if (Error e = walkOnTable(upd.tables, tables)) return e;
  const int inTables = params_ - before;
  std::size_t written = 0;
  if (Error e = assignedSource(upd, written)) return e;
  if (Error e = walkOnAssignments(upd, sets)) return e;
  if (owner_.Traits.PositionalParams && inTables > 0 && params_ - before > inTables) {
    return Error(
        "not support placeholders both in the joined tables and in SET of an UPDATE on "
        "this server, which reads SET first");
  }
  sqlType_ = SqlTypeEnum::Unknown;
  const Source& target = sources_[written];
  out.append("UPDATE "sv);
  if (target.alias.empty()) {
    out.append(target.printed);
  } else {
    appendQuoted(out, quote_, target.alias);
  }
  out.append(" SET "sv).append(sets).append(" FROM "sv).append(tables);
  if (upd.where) {
    out.append(" WHERE "sv);
    if (Error e = walkSQLNode(upd.where, out)) return e;
  }
  return {};
}

// The source of the current table list named `name`: by its alias, or by
// the table's own name when it has none.
const Source* Walker::sourceNamed(std::string_view name) const {
  for (const Source& s : sources_) {
    if (s.alias.empty() ? !s.derived() && sameLoweredName(s.name, name) : s.alias == name) {
      return &s;
    }
  }
  return nullptr;
}

Error Walker::walkOnDelete(ast::Delete& del, PrintedText& out) {
  if (!del.order_by.empty()) return clauseRefused("ORDER BY of DELETE");
  if (del.limit) return clauseRefused("LIMIT of DELETE");
  if (!del.partitions.empty()) return clauseRefused("PARTITION");
  if (del.ignore) return clauseRefused("DELETE IGNORE");
  // DELETE FROM t [AS a] (no targets) or a multi-table form naming targets.
  const bool single = del.targets.empty();
  const auto* only =
      single && del.tables.size() == 1 ? ast::Cast<ast::AliasedTable>(del.tables[0]) : nullptr;
  const bool aliased = only && !only->alias.empty();
  auto form = owner_.Traits.JoinedWrites;
  if (single && !aliased) form = DialectTraits::JoinedWrite::AsWritten;
  // PostgreSQL takes an alias in DELETE FROM; MariaDB and SQL Server do not.
  if (aliased) {
    form = form == DialectTraits::JoinedWrite::FromList ? DialectTraits::JoinedWrite::AsWritten
                                                        : DialectTraits::JoinedWrite::AliasTarget;
  }
  if (form != DialectTraits::JoinedWrite::AsWritten && del.targets.size() > 1) {
    return Error("not support DELETE from several tables on this server");
  }

  // The parts are printed apart, then handed to the hook as texts.
  UsingNodeOnDelete parts;
  PrintedText others, tableName, where, targets;
  if (form == DialectTraits::JoinedWrite::FromList) {
    std::vector<ast::AliasedTable*> tables;
    std::vector<const ast::Expr*> conditions;
    if (Error e = collectSources(del.tables, tables, conditions)) return e;
    const Source* target = sourceNamed(del.targets[0]->name);
    if (!target || target->derived() || !del.targets[0]->qualifier.empty()) {
      return Error(Format("not support DELETE target %s: it names no table of the statement",
                          {std::string(del.targets[0]->name)}));
    }
    const std::size_t written = std::size_t(target - sources_.data());
    if (Error e = walkOnFromList(tables, written, conditions, del.where, others, where)) {
      return e;
    }
    parts.TableName = writtenTable(sources_[written]);
  } else {
    for (std::uint32_t i = 0; i < del.targets.size(); ++i) {
      if (i) targets.append(", "sv);
      if (Error e = walkOnTableName(*del.targets[i], true, targets, &del.tables)) return e;
    }
    parts.TargetTable = targets.str();
    if (aliased && form == DialectTraits::JoinedWrite::AliasTarget) {
      Node alias;
      alias.Nt = NodeType::Alias;
      alias.V = only->alias;
      if (Error e = offer(alias)) return e;
      parts.TargetTable = std::move(alias.V);
    }
    if (Error e = walkOnTable(del.tables, tableName)) return e;
    parts.TableName = tableName.str();
    if (del.where) {
      if (Error e = walkSQLNode(del.where, where)) return e;
    }
  }
  parts.Where = where.str();
  Node node;
  node.Nt = NodeType::Using;
  node.Un = &parts;
  if (Error e = offer(node)) return e;
  if (node.Un && !node.Un->ReNewSQL.empty()) {
    out.append(node.Un->ReNewSQL);
    return {};
  }
  switch (form) {
    case DialectTraits::JoinedWrite::AsWritten:
      out.append("DELETE FROM "sv);
      if (!parts.TargetTable.empty()) out.append(parts.TargetTable).append(" USING "sv);
      out.append(parts.TableName);
      break;
    case DialectTraits::JoinedWrite::FromList:
      out.append("DELETE FROM "sv).append(parts.TableName);
      if (!others.empty()) out.append(" USING "sv).append(others);
      break;
    case DialectTraits::JoinedWrite::AliasTarget:
      out.append("DELETE "sv).append(parts.TargetTable).append(" FROM "sv).append(parts.TableName);
      break;
  }
  if (!parts.Where.empty()) out.append(" WHERE "sv).append(parts.Where);
  return {};
}

// ---------------------------------------------------------------------------
// Tables

Error Walker::walkOnTable(const ast::List<ast::TableExpr*>& list, PrintedText& out) {
  sources_.clear();
  for (ast::TableExpr* entry : list) {
    if (Error e = extractAllTableInfo(entry, true)) return e;
  }
  std::size_t source = 0;  // entries print in the order they were collected
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", "sv);
    if (Error e = walkOnTableEntry(list[i], false, source, out)) return e;
  }
  return {};
}

// Every aliased table of an entry, joins flattened at any depth, becomes a
// source before anything of the list is printed, so an ON condition sees
// every table of its join.
Error Walker::extractAllTableInfo(ast::TableExpr* entry, bool top) {
  if (auto* j = ast::Cast<ast::Join>(entry)) {
    if (Error e = extractAllTableInfo(j->left, false)) return e;
    return extractAllTableInfo(j->right, false);
  }
  auto* at = ast::Cast<ast::AliasedTable>(entry);
  if (!at) {
    return unsupported(top ? "unsupported type %s in parser.walkOnTable"
                           : "unsupported type %s in parser.walkSQLNode",
                       typeName(entry));
  }
  Source& s = sources_.emplace_back();
  s.alias = at->alias;
  if (auto* t = ast::Cast<ast::TableName>(at->expr); t && !t->name.empty()) {
    if (!t->qualifier.empty()) return qualifierRefused(t->qualifier);
    if (const CommonTable* named = commonTable(t->name)) {
      // A named query of the WITH clause: a derived table, which its own
      // name qualifies when no alias does.
      if (s.alias.empty()) s.alias = named->name;
      s.printed = named->printed;
      s.columns = named->columns;
      return {};
    }
    if (builtinHook_) {
      ShortText printed;
      std::string_view table;
      bool unknown;
      if (dialect::putTableName(owner_, t->name, printed, table, unknown)) {
        metUnknownName_ = metUnknownName_ || unknown;
        if (unknown && ownTablesOnly_) return unknownTable(t->name);
        s.name = t->name;
        s.catalogue = arena_.Copy(table);
        s.printed = arena_.Copy(printed.view());
        return {};
      }
    }
    Node& node = reusedNode(NodeType::TableName);
    node.V.append(t->name);
    if (Error e = offer(node)) return e;
    if (Error e = ownTable(node, t->name)) return e;
    s.name = t->name;
    s.catalogue = resolvedTable(node);
    s.printed = arena_.Copy(node.V);
  }
  return {};
}

Error Walker::walkOnTableEntry(ast::TableExpr* entry, bool inJoin, std::size_t& source,
                               PrintedText& out) {
  if (auto* j = ast::Cast<ast::Join>(entry)) return walkOnJoinTable(*j, source, out);
  auto* at = ast::Cast<ast::AliasedTable>(entry);
  if (!at) return unsupported("unsupported type %s in parser.walkSQLNode", typeName(entry));
  if (!at->partitions.empty()) return clauseRefused("PARTITION");
  std::string alias;
  if (!at->alias.empty() && inJoin) {
    Node node;
    node.Nt = NodeType::Alias;
    node.V = at->alias;
    if (Error e = offer(node)) return e;
    alias = std::move(node.V);
  }
  std::size_t index = source++;
  if (auto* t = ast::Cast<ast::TableName>(at->expr); t && !t->name.empty()) {
    // The hook already answered for this name when the sources were
    // collected (which refused a qualified one), or it names a query of
    // the WITH clause.
    out.append(sources_[index].printed);
  } else if (auto* sub = ast::Cast<ast::Subquery>(at->expr)) {
    // Note the names of the derived table's columns as its select list
    // prints them; columns qualified by its alias resolve against them.
    std::vector<std::string> columns;
    const ast::Statement* inner = sub->stmt;
    while (auto* u = ast::Cast<ast::Union>(inner)) inner = u->left;
    captureSelect_ = ast::Cast<ast::Select>(inner);
    captureColumns_ = &columns;
    Error err = walkOnSubquery(*sub, out);
    captureSelect_ = nullptr;
    captureColumns_ = nullptr;
    if (err) return err;
    sources_[index].columns = std::move(columns);
  } else {
    return unsupported("unsupported type %s in parser.walkSQLNode", typeName(at->expr));
  }
  if (!at->alias.empty()) {
    out.append(" AS "sv);
    if (inJoin) {
      out.append(alias);
    } else {
      appendQuoted(out, quote_, at->alias);
    }
  }
  return {};
}

Error Walker::walkOnJoinTable(ast::Join& j, std::size_t& source, PrintedText& out) {
  if (Error e = walkOnTableEntry(j.left, true, source, out)) return e;
  out.push_back(' ');
  out.append(j.join);
  out.push_back(' ');
  if (Error e = walkOnTableEntry(j.right, true, source, out)) return e;
  out.append(" ON "sv);
  // A join needs its ON expression: USING and NATURAL are not portable.
  if (Error e = walkSQLNode(j.on, out)) return e;
  if (!j.using_cols.empty()) {
    out.append(" USING "sv);
    for (std::uint32_t i = 0; i < j.using_cols.size(); ++i) {
      if (i) out.append(", "sv);
      if (Error e = walkOnColIdent(j.using_cols[i], out)) return e;
    }
  }
  return {};
}

// A table name; a DELETE's target may also be an alias of its table list
// (`aliases`).
Error Walker::walkOnTableName(const ast::TableName& t, bool addSource, PrintedText& out,
                              const ast::List<ast::TableExpr*>* aliases) {
  if (t.name.empty()) return {};
  if (!t.qualifier.empty()) return qualifierRefused(t.qualifier);
  Node& node = reusedNode(NodeType::TableName);
  node.V.append(t.name);
  if (Error e = offer(node)) return e;
  if (!aliases || !aliasIn(*aliases, t.name)) {
    if (Error e = ownTable(node, t.name)) return e;
  }
  out.append(node.V);
  if (addSource) {
    Source& s = sources_.emplace_back();
    s.name = t.name;
    s.catalogue = resolvedTable(node);
  }
  return {};
}

// Whether the dictionary holds `table` (the hook was offered the name first,
// so that a compiler that knows part of its catalogue counts it as unknown).
bool Walker::inCatalogue(std::string_view table) const {
  return owner_.TableDict->find(LowerName(table).view()) != owner_.TableDict->end();
}

// A table the hook did not find: refused unless the dictionary holds it
// after all (a hook of its own may not say).
Error Walker::unknownTable(std::string_view table) const {
  return inCatalogue(table) ? Error() : tableRefused(table);
}

// Whether `name` is the alias of a table of this statement or of an
// enclosing one (as the servers that fold names would find it).
bool Walker::namesSource(std::string_view name) const {
  auto holds = [&](const std::vector<Source>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Source& s) {
      return !s.alias.empty() && sameLoweredName(s.alias, name);
    });
  };
  return holds(sources_) || std::any_of(outer_.begin(), outer_.end(), holds);
}

// The table of a column (t.col) or of a star (t.*): an alias, or a table of
// the catalogue.
Error Walker::ownQualifier(const Node& offered, std::string_view name) const {
  if (!ownTablesOnly_ || offered.IsResolved || namesSource(name)) return {};
  return ownTable(offered, name);
}

// ---------------------------------------------------------------------------
// Expressions

Error Walker::walkSQLNode(const ast::SyntaxNode* node, PrintedText& out) {
  if (!node) return unsupported("unsupported type %s in parser.walkSQLNode", kNil);
  switch (node->kind) {
    case ast::SyntaxKind::Literal:
      return walkOnLiteral(*ast::As<ast::Literal>(node), out);
    case ast::SyntaxKind::BoolLiteral: {
      Node v;
      v.Nt = NodeType::Value;
      v.Kind = LiteralKind::Bool;
      v.V = ast::As<ast::BoolLiteral>(node)->value ? "true" : "false";
      if (Error e = offer(v)) return e;
      out.append(v.V);
      return {};
    }
    case ast::SyntaxKind::NullLiteral:
      out.append("NULL"sv);
      return {};
    case ast::SyntaxKind::ColumnRef:
      return walkOnColName(*ast::As<ast::ColumnRef>(node), out);
    case ast::SyntaxKind::Comparison:
      return walkOnComparison(*ast::As<ast::Comparison>(node), out);
    case ast::SyntaxKind::And:
      return walkChain<ast::And>(node, " AND ", out);
    case ast::SyntaxKind::Or:
      return walkChain<ast::Or>(node, " OR ", out);
    case ast::SyntaxKind::Not:
      out.append("NOT "sv);
      return walkSQLNode(ast::As<ast::Not>(node)->operand, out);
    case ast::SyntaxKind::Paren:
      return walkSQLParen(*ast::As<ast::Paren>(node), out);
    case ast::SyntaxKind::Binary:
      return walkOnBinaryExpr(*ast::As<ast::Binary>(node), out);
    case ast::SyntaxKind::FuncCall:
      return walkOnFuncExpr(*ast::As<ast::FuncCall>(node), out);
    case ast::SyntaxKind::Case:
      return walkOnCaseExpr(*ast::As<ast::Case>(node), out);
    case ast::SyntaxKind::Subquery:
      return walkOnSubquery(*ast::As<ast::Subquery>(node), out);
    case ast::SyntaxKind::StarItem:
    case ast::SyntaxKind::AliasedItem:
      return walkOnSelectItem(node, out);
    default:
      return unsupported("unsupported type %s in parser.walkSQLNode", typeName(node));
  }
}

Error Walker::walkOnSelectItem(const ast::SyntaxNode* item, PrintedText& out) {
  if (auto* star = ast::Cast<ast::StarItem>(item)) {
    if (star->table.name.empty()) {
      out.push_back('*');
      return {};
    }
    if (!star->table.qualifier.empty()) return qualifierRefused(star->table.qualifier);
    Node& node = reusedNode(NodeType::TableName);
    node.V.append(star->table.name);
    if (Error e = offer(node)) return e;
    if (Error e = ownQualifier(node, star->table.name)) return e;
    out.append(node.V).append(".*"sv);
    return {};
  }
  auto* aliased = ast::Cast<ast::AliasedItem>(item);
  if (!aliased) return walkSQLNode(item, out);
  if (aliased->alias.empty()) return walkSQLNode(aliased->expr, out);
  if (builtinHook_) {  // prints the alias as printAlias does
    if (Error e = walkSQLNode(aliased->expr, out)) return e;
    out.append(" AS "sv);
    appendQuoted(out, quote_, aliased->alias);
    return {};
  }
  Node node;
  node.Nt = NodeType::Alias;
  node.V = aliased->alias;
  if (Error e = offer(node)) return e;
  if (Error e = walkSQLNode(aliased->expr, out)) return e;
  out.append(" AS "sv).append(node.V);
  return {};
}

Error Walker::walkOnLiteral(const ast::Literal& lit, PrintedText& out) {
  // ":v1" and ":name" (the parser gives no other placeholder text).
  const bool param = lit.type == ast::LiteralType::ValueArg && lit.value.size() >= 2 &&
                     (lit.value[0] == ':' || lit.value[0] == '@');
  if (param && builtinHook_) {  // printed as the hook prints its node
    ++params_;
    if (hook_ == dialect::BuiltinHook::Numbered) {
      return dialect::appendNumberedParam(lit.value.substr(1), out);
    }
    out.push_back('?');
    return {};
  }
  Node& node = reusedNode(param ? NodeType::Params : NodeType::Value);
  if (param) {
    ++params_;
    node.V.append(lit.value.substr(1));
  } else {
    node.V.append(lit.value);
    switch (lit.type) {
      case ast::LiteralType::String:
        node.Kind = LiteralKind::String;
        break;
      case ast::LiteralType::Int:
      case ast::LiteralType::Float:
        node.Kind = LiteralKind::Number;
        break;
      case ast::LiteralType::HexNum:
        node.Kind = LiteralKind::Hex;
        node.V = lit.value.substr(std::min<std::size_t>(2, lit.value.size()));
        break;
      case ast::LiteralType::HexString:
        node.Kind = LiteralKind::Hex;
        break;
      case ast::LiteralType::Bit:
        node.Kind = LiteralKind::Bit;
        break;
      case ast::LiteralType::ValueArg:
        break;
    }
  }
  if (Error e = offer(node)) return e;
  out.append(node.V);
  return {};
}

// The name a select-list item gives its column: its alias, or the column of
// a bare column reference (`printedColumn`, as printed); empty when the
// server makes one up.
std::string Walker::outputName(const ast::SelectItem* item, std::string_view printedColumn) const {
  auto* aliased = ast::Cast<ast::AliasedItem>(item);
  if (!aliased) return {};
  if (!aliased->alias.empty()) return std::string(aliased->alias);
  if (!ast::Cast<ast::ColumnRef>(aliased->expr)) return {};
  return quote_.UnQuoteOne(printedColumn);
}

// The table a TableName node names as the hook resolved it, kept in the
// tree: the unquoted name the hook left, or else its printed text unquoted.
std::string_view Walker::resolvedTable(const Node& table) {
  if (!table.Table.empty()) return arena_.Copy(table.Table);
  return arena_.Copy(quote_.UnQuoteOne(table.V));
}

const Source* Walker::findAlias(std::string_view alias) const {
  for (const Source& s : sources_) {
    if (s.alias == alias) return &s;
  }
  for (auto scope = outer_.rbegin(); scope != outer_.rend(); ++scope) {
    for (const Source& s : *scope) {
      if (s.alias == alias) return &s;
    }
  }
  return nullptr;
}

// The source of `list` whose columns include `col`, judged by the catalogue
// (or by the select list of a derived table); `count` says how many do.
const Source* Walker::holderOf(const std::vector<Source>& list, std::string_view col,
                               int& count) const {
  const Source* found = nullptr;
  count = 0;
  for (const Source& s : list) {
    bool holds;
    if (s.derived()) {
      holds = s.derivedColumn(col) != nullptr;
    } else {
      // The dictionary's key is "table.column" in lower case, which is the
      // lower case of the two joined ("." is a character of its own).
      ShortText name;
      name.put(s.catalogue);
      name.put('.');
      name.put(col);
      std::string joined;
      if (!name.fits()) joined.append(s.catalogue).append(".").append(col);
      holds = owner_.FieldDict->find(LowerName(name.fits() ? name.view() : joined).view()) !=
              owner_.FieldDict->end();
    }
    if (holds) {
      found = &s;
      ++count;
    }
  }
  return found;
}

// Whether every column of every source of the list is known, so that a
// column none of them holds belongs elsewhere.
bool Walker::fullyKnown(const std::vector<Source>& list) const {
  for (const Source& s : list) {
    if (s.derived()) {
      if (s.columns.empty()) return false;
      for (const std::string& c : s.columns) {
        if (c.empty()) return false;
      }
      continue;
    }
    if (owner_.TableDict->find(LowerName(s.catalogue).view()) == owner_.TableDict->end()) {
      return false;
    }
  }
  return true;
}

// The source an unqualified column belongs to: the one table of the list
// whose catalogue holds it; when none does and every table of the list is
// known, the one table of the nearest enclosing statement that holds it (a
// correlated subquery); otherwise the list's only table. None when several
// tables hold it, or nothing tells.
const Source* Walker::sourceOf(std::string_view col) const {
  // One table and no enclosing statement (the usual statement): whether
  // its catalogue holds the column or not, it is the column's table, so the
  // dictionary is not asked.
  if (sources_.size() == 1 && outer_.empty() && !sources_[0].derived()) return &sources_[0];
  int count = 0;
  const Source* found = holderOf(sources_, col, count);
  if (count == 1) return found;
  if (count > 1) return nullptr;
  if (fullyKnown(sources_)) {
    for (auto scope = outer_.rbegin(); scope != outer_.rend(); ++scope) {
      found = holderOf(*scope, col, count);
      if (count == 1) return found;
      if (count > 1) return nullptr;
    }
  }
  if (sources_.size() == 1 && !sources_[0].derived()) return &sources_[0];
  return nullptr;
}

// The column `col`, of `table` when it is not empty. `column`, when
// given, receives where the printed column starts in `out`.
Error Walker::offerField(std::string_view table, std::string_view col, PrintedText& out,
                         std::size_t* column) {
  if (builtinHook_) {
    std::size_t at;
    bool unknown;
    if (dialect::appendField(owner_, table, col, out, at, unknown)) {
      metUnknownName_ = metUnknownName_ || unknown;
      if (column) *column = at;
      return {};
    }
  }
  Node& node = reusedNode(NodeType::Field);
  if (!table.empty()) node.V.append(table).push_back('.');
  node.V.append(col);
  if (Error e = offer(node)) return e;
  if (column) *column = out.size() + columnStart(node, quote_);
  out.append(node.V);
  return {};
}

// alias.column, the column spelled as the catalogue of the alias's table
// spells it.
Error Walker::walkOnAliasedColumn(const Source& s, std::string_view col, PrintedText& out,
                                  std::size_t* column) {
  Node& node = reusedNode(NodeType::Field);
  if (s.derived()) {
    const std::string* known = s.derivedColumn(col);
    node.V.append(known ? std::string_view(*known) : col);
  } else {
    node.V.append(s.catalogue).push_back('.');
    node.V.append(col);
  }
  if (Error e = offer(node)) return e;
  appendQuoted(out, quote_, s.alias);
  out.push_back('.');
  if (column) *column = out.size();
  // The hook's column without the table it printed (a hook that drops the
  // table has its answer taken whole).
  out.append(s.derived() ? std::string_view(node.V)
                         : std::string_view(node.V).substr(columnStart(node, quote_)));
  return {};
}

Error Walker::walkOnColName(const ast::ColumnRef& ref, PrintedText& out, std::size_t* column) {
  std::string_view col = ref.name;
  const ast::TableName& q = ref.qualifier;
  if (!q.name.empty()) {
    if (!q.qualifier.empty()) return qualifierRefused(q.qualifier);
    if (const Source* s = findAlias(q.name)) return walkOnAliasedColumn(*s, col, out, column);
    Node& table = reusedNode(NodeType::TableName);
    table.V.append(q.name);
    if (Error e = offer(table)) return e;
    if (Error e = ownQualifier(table, q.name)) return e;
    return offerField(resolvedTable(table), col, out, column);
  }
  const Source* s = sourceOf(col);
  if (!s) return offerField({}, col, out, column);
  // The table as the FROM list prints it, so that a column the catalogue
  // lacks still names the same table.
  if (s->alias.empty()) return offerField(s->catalogue, col, out, column);
  return walkOnAliasedColumn(*s, col, out, column);
}

Error Walker::walkOnColIdent(ast::Ident id, PrintedText& out) {
  const Source* table = nullptr;
  for (const Source& s : sources_) {
    if (!s.name.empty()) {
      table = &s;
      break;
    }
  }
  if (!table) return offerField({}, id, out, nullptr);
  Node& node = reusedNode(NodeType::Field);
  node.V.append(table->catalogue).push_back('.');
  node.V.append(id);
  if (Error e = offer(node)) return e;
  // An INSERT's columns print without their table.
  const std::size_t from = sqlType_ == SqlTypeEnum::Insert ? columnStart(node, quote_) : 0;
  out.append(std::string_view(node.V).substr(from));
  return {};
}

// A left-deep chain (a + b - c ...) is walked along its left spine in a
// loop: a long flat expression must not cost one stack frame per operator.
Error Walker::walkOnBinaryExpr(const ast::Binary& b, PrintedText& out) {
  Spine held;
  std::vector<const ast::SyntaxNode*>& spine = *held;
  spine.push_back(&b);
  while (auto* inner = ast::Cast<ast::Binary>(ast::As<ast::Binary>(spine.back())->left)) {
    spine.push_back(inner);
  }
  auto link = [&](std::size_t i) -> const ast::Binary& { return *ast::As<ast::Binary>(spine[i]); };
  OperatorNodes heldOps(spine.size());
  std::vector<Node>& ops = *heldOps;
  for (std::size_t i = 0; i < spine.size(); ++i) {
    ops[i].V.assign(link(i).op);
    if (Error e = offer(ops[i])) return e;
  }
  if (Error e = walkSQLNode(link(spine.size() - 1).left, out)) return e;
  for (std::size_t i = spine.size(); i-- > 0;) {
    out.push_back(' ');
    out.append(ops[i].V);
    out.push_back(' ');
    if (Error e = walkSQLNode(link(i).right, out)) return e;
  }
  return {};
}

// Comparisons associate to the left in the portable dialect (a = b = c is
// (a = b) = c) and chain as long as the text is: walked along the left spine
// in a loop, like arithmetic. A comparison standing as the left operand of
// another is put in parentheses, since the other servers' comparison
// operators do not associate; a server whose conditions are no values
// refuses it.
Error Walker::walkOnComparison(const ast::Comparison& c, PrintedText& out) {
  if (!ast::Cast<ast::Comparison>(c.left)) {  // the usual single comparison
    const std::size_t start = out.size();
    if (Error e = walkSQLNode(c.left, out)) return e;
    return walkOnComparisonRight(c, start, out);
  }
  std::vector<const ast::Comparison*> spine{&c};
  while (auto* inner = ast::Cast<ast::Comparison>(spine.back()->left)) spine.push_back(inner);
  if (spine.size() > 1 && !owner_.Traits.ConditionsAreValues) {
    return Error("not support comparison of a comparison's result");
  }
  // One opening parenthesis for every nested comparison, closed after it,
  // where comparisons do not associate.
  const bool parenthesise = !owner_.Traits.ComparisonsAssociate;
  const std::size_t start = out.size();
  if (parenthesise) out.append(spine.size() - 1, '(');
  if (Error e = walkSQLNode(spine.back()->left, out)) return e;
  for (std::size_t i = spine.size(); i-- > 0;) {
    // This link's left operand: the nested comparison with its parenthesis,
    // or the innermost left operand.
    std::size_t leftStart = parenthesise ? start + i : start;
    if (Error e = walkOnComparisonRight(*spine[i], leftStart, out)) return e;
    if (i > 0 && parenthesise) out.push_back(')');
  }
  return {};
}

// The operator and right side of one comparison whose left side is printed
// from `leftStart` on. `<=>` is offered to the hook with both printed
// operands: a server without the operator spells it another way.
Error Walker::walkOnComparisonRight(const ast::Comparison& c, std::size_t leftStart,
                                    PrintedText& out) {
  if (c.op != ast::text::kNullSafeEq) {
    appendOperator(out, c.op);
    if (Error e = walkComparedValue(c, out)) return e;
    if (c.escape) {
      out.append(" ESCAPE "sv);
      if (Error e = walkSQLNode(c.escape, out)) return e;
    }
    return {};
  }
  Node op;
  op.Nt = NodeType::Unary;
  op.V = c.op;
  op.C.resize(2);
  op.C[0].Nt = op.C[1].Nt = NodeType::FunctionArg;
  op.C[0].V.assign(out.view().substr(leftStart));
  ClauseText right;
  if (Error e = walkSQLNode(c.right, *right)) return e;
  op.C[1].V.assign(right->view());
  if (Error e = offer(op)) return e;
  if (op.IsResolved) {
    out.resize(leftStart);
    out.append(op.V);
    return {};
  }
  out.push_back(' ');
  out.append(op.V);
  out.push_back(' ');
  out.append(op.C[1].V);
  return {};
}

// Whether a LIMIT bounds the rows of `stmt`, at its top or in one of its
// parenthesised or united parts.
bool hasLimit(const ast::Statement* stmt) {
  if (auto* sel = ast::Cast<ast::Select>(stmt)) return sel->limit != nullptr;
  if (auto* u = ast::Cast<ast::Union>(stmt)) {
    return u->limit || hasLimit(u->left) || hasLimit(u->right);
  }
  if (auto* paren = ast::Cast<ast::ParenSelect>(stmt)) return hasLimit(paren->inner);
  return false;
}

// The right side of a comparison. A limited subquery of IN / NOT IN is read
// from a derived table where the server takes no LIMIT in it; the derived
// table's alias is its own scope's only name, so one name serves at every
// depth.
Error Walker::walkComparedValue(const ast::Comparison& c, PrintedText& out) {
  auto* sub = ast::Cast<ast::Subquery>(c.right);
  bool wrap = sub && owner_.Traits.LimitedInSubqueryAsDerived &&
              (c.op == ast::text::kIn || c.op == ast::text::kNotIn) && hasLimit(sub->stmt);
  if (!wrap) return walkSQLNode(c.right, out);
  out.append("(SELECT * FROM "sv);
  if (Error e = walkOnSubquery(*sub, out)) return e;
  out.append(" AS "sv);
  appendQuoted(out, quote_, "zelk_limited"sv);
  out.push_back(')');
  return {};
}

// AND / OR chains, walked along their left spine in a loop like the above.
template <class Op>
Error Walker::walkChain(const ast::SyntaxNode* node, std::string_view op, PrintedText& out) {
  Spine held;
  std::vector<const ast::SyntaxNode*>& spine = *held;
  spine.push_back(node);
  while (auto* inner = ast::Cast<Op>(ast::As<Op>(spine.back())->left)) spine.push_back(inner);
  if (Error e = walkSQLNode(ast::As<Op>(spine.back())->left, out)) return e;
  for (std::size_t i = spine.size(); i-- > 0;) {
    out.append(op);
    if (Error e = walkSQLNode(ast::As<Op>(spine[i])->right, out)) return e;
  }
  return {};
}

Error Walker::walkSQLParen(const ast::Paren& p, PrintedText& out) {
  auto* inner = ast::Cast<ast::Binary>(p.inner);
  if (!inner) return unsupported("unsupported type %s in parser.walkSQLParen", typeName(p.inner));
  out.push_back('(');
  if (Error e = walkOnBinaryExpr(*inner, out)) return e;
  out.push_back(')');
  return {};
}

Error Walker::walkOnFuncExpr(const ast::FuncCall& f, PrintedText& out) {
  if (!f.qualifier.empty()) return qualifierRefused(f.qualifier);
  if (!plainFunctionName(f.name)) {
    return Error(Format("not support function name %s", {std::string(f.name)}));
  }
  FunctionNode held(f.args.size());
  Node& call = *held;
  ClauseText argText;
  for (std::uint32_t i = 0; i < f.args.size(); ++i) {
    PrintedText& arg = *argText;
    arg.clear();
    if (Error e = walkOnSelectItem(f.args[i], arg)) return e;
    call.C[i].V.assign(arg.view());
  }
  // (No other text lowers to it: the name is ASCII, of ten characters.)
  if (f.name.size() == 10 && sameLoweredName(f.name, "row_number")) {
    // The window orders by the ORDER BY of the SELECT being printed, which
    // then prints none of its own.
    ast::Select* sel = currentSelect_;
    if (!sel || sel->order_by.empty()) return Error("row_number require order by");
    out.append("ROW_NUMBER() OVER (ORDER BY "sv);
    if (Error e = walkOnOrderBy(sel->order_by, nullptr, out)) return e;
    out.push_back(')');
    sel->order_by = {};
    return {};
  }
  call.V = f.name;
  if (Error e = offer(call)) return e;
  out.append(call.V);
  if (call.IsResolved) return {};
  // CURRENT_TIMESTAMP and its kin were written without parentheses and are
  // invalid with them on SQL Server and PostgreSQL.
  if (f.bare && call.C.empty()) return {};
  out.push_back('(');
  if (f.distinct) out.append("DISTINCT "sv);
  for (std::size_t i = 0; i < call.C.size(); ++i) {
    if (i) out.append(", "sv);
    out.append(call.C[i].V);
  }
  out.push_back(')');
  return {};
}

Error Walker::walkOnCaseExpr(const ast::Case& c, PrintedText& out) {
  out.append("CASE "sv);
  if (c.operand) {
    if (Error e = walkSQLNode(c.operand, out)) return e;
    out.push_back(' ');
  }
  for (std::uint32_t i = 0; i < c.whens.size(); ++i) {
    if (i) out.push_back(' ');
    out.append("WHEN "sv);
    if (Error e = walkSQLNode(c.whens[i].cond, out)) return e;
    out.append(" THEN "sv);
    if (Error e = walkSQLNode(c.whens[i].result, out)) return e;
  }
  if (c.else_result) {
    if (!c.whens.empty()) out.push_back(' ');
    out.append("ELSE "sv);
    if (Error e = walkSQLNode(c.else_result, out)) return e;
  }
  out.append(" END"sv);
  return {};
}

Error Walker::walkOnSubquery(const ast::Subquery& s, PrintedText& out) {
  ast::Statement* stmt = s.stmt;
  if (!stmt || (stmt->kind != ast::SyntaxKind::Select && stmt->kind != ast::SyntaxKind::Union)) {
    return unsupported("unsupported statement type %T", typeName(stmt));
  }
  outer_.push_back(std::move(sources_));
  sources_.clear();
  SqlTypeEnum type = sqlType_;
  out.push_back('(');
  Error err = walkOnStatement(stmt, out);
  out.push_back(')');
  sources_ = std::move(outer_.back());
  outer_.pop_back();
  sqlType_ = type;
  return err;
}

// The hook writes the clause: "LIMIT " and its answer when one of the two
// parts is set, its answer alone when both are or when it resolved the node
// (a server whose clause has another shape).
Error Walker::walkOnLimit(const ast::Limit& l, bool ordered, PrintedText& out) {
  if (!l.offset && !l.count) return Error("syntax error");
  Node node;
  node.Nt = NodeType::OffsetAndLimit;
  node.Ordered = ordered;
  node.OffsetFirst = l.offset_first;
  ClauseText part;
  if (l.offset) {
    if (Error e = walkSQLNode(l.offset, *part)) return e;
    node.Offset.assign(part->view());
  }
  if (l.count) {
    part->clear();
    if (Error e = walkSQLNode(l.count, *part)) return e;
    node.Limit.assign(part->view());
  }
  if (Error e = offer(node)) return e;
  if (node.V.empty()) return Error(std::string(kLimitUnhandled));
  if (!(l.offset && l.count) && !node.IsResolved) out.append("LIMIT "sv);
  out.append(node.V);
  return {};
}

// Whether a table of the current list is known to have column `col`.
bool Walker::catalogueHolds(std::string_view col) const {
  int count = 0;
  holderOf(sources_, col, count);
  return count > 0;
}

// GROUP BY expressions. A bare name that no table has but a select-list
// alias carries is that alias (MySQL looks at the tables first, then at the
// aliases).
Error Walker::walkOnGroupBy(const ast::Select& sel, PrintedText& out) {
  for (std::uint32_t i = 0; i < sel.group_by.size(); ++i) {
    if (i) out.append(", "sv);
    auto* col = ast::Cast<ast::ColumnRef>(sel.group_by[i]);
    const ast::AliasedItem* alias = col && col->qualifier.name.empty() && !catalogueHolds(col->name)
                                        ? selectAlias(sel, col->name)
                                        : nullptr;
    if (alias) {
      Node node;
      node.Nt = NodeType::Alias;
      node.V = alias->alias;
      if (Error e = offer(node)) return e;
      out.append(node.V);
    } else if (Error e = walkSQLNode(sel.group_by[i], out)) {
      return e;
    }
  }
  return {};
}

const ast::AliasedItem* Walker::selectAlias(const ast::Select& sel, std::string_view name) const {
  for (const ast::SelectItem* item : sel.items) {
    auto* aliased = ast::Cast<ast::AliasedItem>(item);
    if (aliased && !aliased->alias.empty() && sameLoweredName(aliased->alias, name)) {
      return aliased;
    }
  }
  return nullptr;
}

// ORDER BY items, each with its direction. A bare name that a select-list
// alias carries is that alias (MySQL looks aliases up first), printed as the
// select list prints it.
Error Walker::walkOnOrderBy(const ast::List<ast::OrderItem>& items, const ast::Select* aliases,
                            PrintedText& out) {
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", "sv);
    const ast::OrderItem& item = items[i];
    auto* col = ast::Cast<ast::ColumnRef>(item.expr);
    const ast::AliasedItem* alias =
        aliases && col && col->qualifier.name.empty() ? selectAlias(*aliases, col->name) : nullptr;
    if (alias) {
      Node node;
      node.Nt = NodeType::Alias;
      node.V = alias->alias;
      if (Error e = offer(node)) return e;
      out.append(node.V);
    } else if (Error e = walkSQLNode(item.expr, out)) {
      return e;
    }
    out.append(item.direction == ast::text::kAsc ? " ASC" : " DESC");
  }
  return {};
}

Error Walker::walkOnExprList(const ast::List<ast::Expr*>& list, PrintedText& out) {
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", "sv);
    if (Error e = walkSQLNode(list[i], out)) return e;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Classifying unsupported statements

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether the text (string literals masked) holds FROM, INSERT, UPDATE or
// DELETE as a word; any non-word character sets a keyword off.
bool hasDmlKeyword(std::string_view sql) {
  std::string masked = replaceStringLiteralsWithQuestionMark(sql);
  ascii::lowerInPlace(masked);
  for (std::string_view word : {"from", "insert", "update", "delete"}) {
    for (std::size_t at = masked.find(word); at != std::string::npos;
         at = masked.find(word, at + 1)) {
      bool before = at == 0 || !isWordChar(masked[at - 1]);
      std::size_t end = at + word.size();
      bool after = end >= masked.size() || !isWordChar(masked[end]);
      if (before && after) return true;
    }
  }
  return false;
}

bool selectListOnly(const ast::Select& sel) {
  return sel.from.empty() && !sel.distinct && !sel.where && sel.group_by.empty() && !sel.having &&
         sel.order_by.empty() && !sel.limit && sel.lock.empty() && !sel.with_rollup;
}

CompileOutcome compileStatement(const Compiler& owner, std::string_view sql, bool ownTablesOnly) {
  // The parser reads the text as given, so its error positions count in the
  // caller's text.
  ast::Tree tree;
  if (Error e = sqlparse::Parse(sql, tree)) return {{std::string(), e}};
  ast::Statement* root = tree.root;
  if (root->kind == ast::SyntaxKind::DbDdl) {
    return {
        {std::string(), Error(Format("not support ddl: %s. Please call Walker.ParseDBDLL instead ",
                                     {" " + std::string(sql)}))}};
  }
  Walker walker(owner, root, tree.arena, ownTablesOnly);
  PrintedText out;
  Error err;
  switch (root->kind) {
    case ast::SyntaxKind::Select: {
      // The parser, not the spelling of the text, tells a SELECT without
      // FROM: a FROM next to a line break or a backquote is still a FROM.
      auto& sel = *ast::As<ast::Select>(root);
      err = selectListOnly(sel) ? walker.walkOnSelectOnly(sel, out)
                                : walker.walkOnStatement(root, out);
      break;
    }
    case ast::SyntaxKind::Union:
    case ast::SyntaxKind::With:
    case ast::SyntaxKind::Insert:
    case ast::SyntaxKind::Update:
    case ast::SyntaxKind::Delete:
      err = walker.walkOnStatement(root, out);
      break;
    default:
      std::string text = "  " + std::string(sql);
      if (!hasDmlKeyword(text))
        return {{std::string(), Error(Format("not support sql: %s", {text}))}};
      err = walker.walkOnStatement(root, out);  // refused: not a supported statement
  }
  if (err) return {{std::string(), err}, walker.metUnknownName()};
  return {{out.str(), {}}, walker.metUnknownName()};
}

}  // namespace

CompileOutcome Compiler::compileUncached(std::string_view sql) const {
  return compileStatement(*this, sql, OwnTablesOnly);
}

Result<std::string> Compiler::parseEntityStatement(std::string_view sql) const {
  auto compiled = compileStatement(*this, sql, /*ownTablesOnly=*/false).compiled;
  if (!compiled.err) tidyCompiledInPlace(compiled.value, Quote, Traits.BackslashEscapes);
  return compiled;
}

}  // namespace zelk
