// A compact, fully parenthesised rendering of a syntax tree, so that tests can
// state the expected tree as one line and precedence is visible at a glance:
//   SELECT a + b * 2 FROM t WHERE x = ?
//   -> (select (items (+ a (* b 2))) (from t) (where (= x :v1)))
#include <string>

#include "compiler/parser.h"

namespace zelk::sqlparse {
namespace {

using namespace ast;

class Dumper {
 public:
  std::string out;

  void SyntaxNode(const ast::SyntaxNode* n) {
    if (!n) {
      out += "<null>";
      return;
    }
    // A long chain (a = 1 = 1 ...) is a tree as deep as the text is long;
    // past this depth the rendering stops instead of the stack.
    if (depth_ >= kMaxDumpDepth) {
      out += "...";
      return;
    }
    ++depth_;
    Dispatch(n);
    --depth_;
  }

 private:
  static constexpr int kMaxDumpDepth = 1000;
  int depth_ = 0;

  void Dispatch(const ast::SyntaxNode* n) {
    switch (n->kind) {
      case SyntaxKind::Select:
        return SelectStmt(*As<Select>(n));
      case SyntaxKind::Union:
        return UnionStmt(*As<Union>(n));
      case SyntaxKind::ParenSelect:
        return Wrap("paren-select", As<ParenSelect>(n)->inner);
      case SyntaxKind::With: {
        auto& w = *As<With>(n);
        Open(w.recursive ? "with-recursive" : "with");
        for (const CommonTable& t : w.tables) {
          Space();
          Open("cte");
          Word(t.name);
          if (!t.columns.empty()) Space(), Idents("columns", t.columns);
          Space(), SyntaxNode(t.query);
          Close();
        }
        Space(), SyntaxNode(w.body);
        return Close();
      }
      case SyntaxKind::Insert:
        return InsertStmt(*As<Insert>(n));
      case SyntaxKind::Update:
        return UpdateStmt(*As<Update>(n));
      case SyntaxKind::Delete:
        return DeleteStmt(*As<Delete>(n));
      case SyntaxKind::DbDdl: {
        auto& d = *As<DbDdl>(n);
        Open(d.action);
        out += "-database ";
        out += d.name;
        if (d.if_exists) out += " if-exists";
        return Close();
      }
      case SyntaxKind::Ddl: {
        auto& d = *As<Ddl>(n);
        Open("ddl");
        Word(d.action);
        Word(d.object);
        if (d.table) Space(), SyntaxNode(d.table);
        return Close();
      }
      case SyntaxKind::Set:
        out += "(set)";
        return;
      case SyntaxKind::Show:
        Open("show");
        Word(As<Show>(n)->what);
        return Close();
      case SyntaxKind::Use:
        Open("use");
        Word(As<Use>(n)->db);
        return Close();
      case SyntaxKind::Begin:
        out += "(begin)";
        return;
      case SyntaxKind::Commit:
        out += "(commit)";
        return;
      case SyntaxKind::Rollback:
        out += "(rollback)";
        return;
      case SyntaxKind::Explain:
        out += "(explain)";
        return;
      case SyntaxKind::OtherAdmin:
        Open("admin");
        Word(As<OtherAdmin>(n)->verb);
        return Close();

      case SyntaxKind::StarItem:
        return Name(As<StarItem>(n)->table, "*");
      case SyntaxKind::AliasedItem: {
        auto& a = *As<AliasedItem>(n);
        if (a.alias.empty()) return SyntaxNode(a.expr);
        Open("as");
        Space();
        SyntaxNode(a.expr);
        Word(a.alias);
        return Close();
      }

      case SyntaxKind::TableName:
        return Name(*As<TableName>(n), {});
      case SyntaxKind::AliasedTable:
        return AliasedTableExpr(*As<AliasedTable>(n));
      case SyntaxKind::Join: {
        auto& j = *As<Join>(n);
        Open(j.join);
        Space(), SyntaxNode(j.left);
        Space(), SyntaxNode(j.right);
        if (j.on) Space(), Wrap("on", j.on);
        if (!j.using_cols.empty()) Space(), Idents("using", j.using_cols);
        return Close();
      }
      case SyntaxKind::ParenTables:
        Open("tables");
        for (auto* t : As<ParenTables>(n)->tables) Space(), SyntaxNode(t);
        return Close();

      case SyntaxKind::Literal:
        return LiteralValue(*As<Literal>(n));
      case SyntaxKind::BoolLiteral:
        out += As<BoolLiteral>(n)->value ? "true" : "false";
        return;
      case SyntaxKind::NullLiteral:
        out += "null";
        return;
      case SyntaxKind::ColumnRef: {
        auto& c = *As<ColumnRef>(n);
        if (!c.qualifier.name.empty()) Name(c.qualifier, {}), out += '.';
        out += c.name;
        return;
      }
      case SyntaxKind::Comparison: {
        auto& c = *As<Comparison>(n);
        Open(c.op);
        Space(), SyntaxNode(c.left);
        Space(), SyntaxNode(c.right);
        if (c.escape) Space(), Wrap("escape", c.escape);
        return Close();
      }
      case SyntaxKind::And:
        return Pair("and", As<And>(n)->left, As<And>(n)->right);
      case SyntaxKind::Or:
        return Pair("or", As<Or>(n)->left, As<Or>(n)->right);
      case SyntaxKind::Xor:
        return Pair("xor", As<Xor>(n)->left, As<Xor>(n)->right);
      case SyntaxKind::Not:
        return Wrap("not", As<Not>(n)->operand);
      case SyntaxKind::Paren:
        return Wrap("paren", As<Paren>(n)->inner);
      case SyntaxKind::Binary: {
        auto& b = *As<Binary>(n);
        return Pair(b.op, b.left, b.right);
      }
      case SyntaxKind::Unary: {
        auto& u = *As<Unary>(n);
        Open("unary");
        Word(u.op);
        Space(), SyntaxNode(u.operand);
        return Close();
      }
      case SyntaxKind::Is:
        return Wrap(As<Is>(n)->op, As<Is>(n)->operand);
      case SyntaxKind::Between: {
        auto& b = *As<Between>(n);
        Open(b.negated ? "not between" : "between");
        Space(), SyntaxNode(b.operand);
        Space(), SyntaxNode(b.from);
        Space(), SyntaxNode(b.to);
        return Close();
      }
      case SyntaxKind::Tuple:
        Open("tuple");
        for (auto* e : As<Tuple>(n)->items) Space(), SyntaxNode(e);
        return Close();
      case SyntaxKind::FuncCall: {
        auto& f = *As<FuncCall>(n);
        Open("call");
        Space();
        if (!f.qualifier.empty()) out += f.qualifier, out += '.';
        out += f.name;
        if (f.distinct) out += " distinct";
        if (f.bare) out += " bare";
        for (auto* a : f.args) Space(), SyntaxNode(a);
        return Close();
      }
      case SyntaxKind::Case: {
        auto& c = *As<Case>(n);
        Open("case");
        if (c.operand) Space(), SyntaxNode(c.operand);
        for (const When& w : c.whens) Space(), Pair("when", w.cond, w.result);
        if (c.else_result) Space(), Wrap("else", c.else_result);
        return Close();
      }
      case SyntaxKind::Subquery:
        return Wrap("subquery", As<Subquery>(n)->stmt);
      case SyntaxKind::Exists:
        return Wrap("exists", As<Exists>(n)->subquery->stmt);
      case SyntaxKind::Interval: {
        auto& i = *As<Interval>(n);
        Open("interval");
        Space(), SyntaxNode(i.value);
        Word(i.unit);
        return Close();
      }
      case SyntaxKind::Collate: {
        auto& c = *As<Collate>(n);
        Open("collate");
        Space(), SyntaxNode(c.expr);
        Word(c.collation);
        return Close();
      }
      case SyntaxKind::Convert: {
        auto& c = *As<Convert>(n);
        Open(c.is_cast ? "cast" : "convert");
        Space(), SyntaxNode(c.expr);
        Word(c.type.name);
        if (!c.type.length.empty()) {
          out += '(';
          out += c.type.length;
          if (!c.type.scale.empty()) out += ',', out += c.type.scale;
          out += ')';
        }
        if (!c.type.charset.empty()) out += " charset ", out += c.type.charset;
        return Close();
      }
      case SyntaxKind::ConvertUsing: {
        auto& c = *As<ConvertUsing>(n);
        Open("convert-using");
        Space(), SyntaxNode(c.expr);
        Word(c.charset);
        return Close();
      }
      case SyntaxKind::GroupConcat: {
        auto& g = *As<GroupConcat>(n);
        Open("group_concat");
        if (g.distinct) out += " distinct";
        for (auto* e : g.exprs) Space(), SyntaxNode(e);
        if (!g.order_by.empty()) Space(), OrderBy(g.order_by);
        if (g.has_separator) {
          out += " (separator ";
          Quoted(g.separator);
          out += ')';
        }
        return Close();
      }
      case SyntaxKind::Match: {
        auto& m = *As<Match>(n);
        Open("match");
        for (auto* c : m.columns) Space(), SyntaxNode(c);
        Space(), Wrap("against", m.against);
        if (!m.modifier.empty()) out += " \"", out += m.modifier, out += '"';
        return Close();
      }
      case SyntaxKind::Default: {
        auto& d = *As<Default>(n);
        if (d.column.empty()) {
          out += "default";
          return;
        }
        Open("default");
        Word(d.column);
        return Close();
      }
      case SyntaxKind::ValuesFunc:
        return Wrap("values", As<ValuesFunc>(n)->column);
      case SyntaxKind::Extract: {
        auto& e = *As<Extract>(n);
        Open("extract");
        Word(e.unit);
        Space(), SyntaxNode(e.expr);
        return Close();
      }
    }
    out += "<?>";
  }

 private:
  void Open(std::string_view head) {
    out += '(';
    out += head;
  }
  void Close() { out += ')'; }
  void Space() { out += ' '; }
  void Word(std::string_view w) {
    if (w.empty()) return;
    out += ' ';
    out += w;
  }
  void Wrap(std::string_view head, const ast::SyntaxNode* n) {
    Open(head);
    Space();
    SyntaxNode(n);
    Close();
  }
  void Pair(std::string_view head, const ast::SyntaxNode* a, const ast::SyntaxNode* b) {
    Open(head);
    Space(), SyntaxNode(a);
    Space(), SyntaxNode(b);
    Close();
  }
  void Name(const TableName& t, std::string_view suffix) {
    if (!t.qualifier.empty()) out += t.qualifier, out += '.';
    out += t.name;
    if (!suffix.empty()) {
      if (!t.name.empty()) out += '.';
      out += suffix;
    }
  }
  void Idents(std::string_view head, const List<Ident>& ids) {
    Open(head);
    for (Ident id : ids) Word(id);
    Close();
  }
  void Quoted(std::string_view s) {
    out += '\'';
    for (char c : s) {
      switch (c) {
        case '\'':
          out += "\\'";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\0':
          out += "\\0";
          break;
        case '\x1a':
          out += "\\Z";
          break;
        default:
          out += c;
          break;
      }
    }
    out += '\'';
  }
  void LiteralValue(const Literal& l) {
    switch (l.type) {
      case LiteralType::String:
        return Quoted(l.value);
      case LiteralType::HexString:
        out += "x'", out += l.value, out += '\'';
        return;
      case LiteralType::Bit:
        out += "b'", out += l.value, out += '\'';
        return;
      case LiteralType::Float:
        out += l.value, out += 'f';
        return;
      case LiteralType::Int:
      case LiteralType::HexNum:
      case LiteralType::ValueArg:
        out += l.value;
        return;
    }
  }
  void OrderBy(const List<OrderItem>& items) {
    Open("order-by");
    for (const OrderItem& o : items) {
      Space();
      Open(o.direction);
      Space(), SyntaxNode(o.expr);
      Close();
    }
    Close();
  }
  void LimitClause(const Limit* l) {
    if (!l) return;
    Space();
    Open("limit");
    if (l->offset) out += " offset ", SyntaxNode(l->offset);
    Space(), SyntaxNode(l->count);
    Close();
  }
  void Tail(const List<OrderItem>& order_by, const Limit* limit, std::string_view lock) {
    if (!order_by.empty()) Space(), OrderBy(order_by);
    LimitClause(limit);
    if (!lock.empty()) out += " (lock ", out += lock, out += ')';
  }
  void Tables(std::string_view head, const List<TableExpr*>& tables) {
    Space();
    Open(head);
    for (auto* t : tables) Space(), SyntaxNode(t);
    Close();
  }
  void AliasedTableExpr(const AliasedTable& t) {
    if (t.alias.empty() && t.partitions.empty() && t.hints.empty()) return SyntaxNode(t.expr);
    Open("table");
    Space(), SyntaxNode(t.expr);
    if (!t.alias.empty()) out += " as ", out += t.alias;
    if (!t.partitions.empty()) Space(), Idents("partition", t.partitions);
    for (const IndexHint& h : t.hints) {
      out += " (";
      out += h.type;
      out += " index";
      if (!h.scope.empty()) out += " for ", out += h.scope;
      for (Ident id : h.indexes) Word(id);
      out += ')';
    }
    Close();
  }
  void Assignments(std::string_view head, const List<Assignment>& set) {
    Space();
    Open(head);
    for (const Assignment& a : set) Space(), Pair("=", a.column, a.expr);
    Close();
  }

  void SelectStmt(const Select& s) {
    Open("select");
    if (s.distinct) out += " distinct";
    for (std::string_view h : s.hints) Word(h);
    Space();
    Open("items");
    for (auto* item : s.items) Space(), SyntaxNode(item);
    Close();
    if (!s.from.empty()) Tables("from", s.from);
    if (s.where) Space(), Wrap("where", s.where);
    if (!s.group_by.empty()) {
      Space();
      Open("group-by");
      for (auto* e : s.group_by) Space(), SyntaxNode(e);
      if (s.with_rollup) out += " with-rollup";
      Close();
    }
    if (s.having) Space(), Wrap("having", s.having);
    Tail(s.order_by, s.limit, s.lock);
    Close();
  }
  void UnionStmt(const Union& u) {
    Open(u.type);
    Space(), SyntaxNode(u.left);
    Space(), SyntaxNode(u.right);
    Tail(u.order_by, u.limit, u.lock);
    Close();
  }
  void InsertStmt(const Insert& i) {
    Open(i.action);
    if (!i.priority.empty()) Word(i.priority);
    if (i.ignore) out += " ignore";
    Space(), SyntaxNode(i.table);
    if (!i.partitions.empty()) Space(), Idents("partition", i.partitions);
    if (!i.columns.empty()) Space(), Idents("cols", i.columns);
    if (i.select) {
      Space(), SyntaxNode(i.select);
    } else {
      Space();
      Open("values");
      for (const List<Expr*>& row : i.rows) {
        out += " (";
        bool first = true;
        for (auto* e : row) {
          if (!first) Space();
          first = false;
          SyntaxNode(e);
        }
        out += ')';
      }
      Close();
    }
    if (!i.on_duplicate.empty()) Assignments("on-duplicate", i.on_duplicate);
    Close();
  }
  void UpdateStmt(const Update& u) {
    Open("update");
    if (u.low_priority) out += " low_priority";
    if (u.ignore) out += " ignore";
    Tables("tables", u.tables);
    Assignments("set", u.set);
    if (u.where) Space(), Wrap("where", u.where);
    Tail(u.order_by, u.limit, {});
    Close();
  }
  void DeleteStmt(const Delete& d) {
    Open("delete");
    if (d.low_priority) out += " low_priority";
    if (d.quick) out += " quick";
    if (d.ignore) out += " ignore";
    if (!d.targets.empty()) {
      Space();
      Open("targets");
      for (auto* t : d.targets) Space(), SyntaxNode(t);
      Close();
    }
    Tables("from", d.tables);
    if (!d.partitions.empty()) Space(), Idents("partition", d.partitions);
    if (d.where) Space(), Wrap("where", d.where);
    Tail(d.order_by, d.limit, {});
    Close();
  }
};

}  // namespace

std::string Dump(const ast::SyntaxNode* node) {
  Dumper d;
  d.SyntaxNode(node);
  return std::move(d.out);
}

}  // namespace zelk::sqlparse
