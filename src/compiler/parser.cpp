// Recursive-descent parser of the portable SQL dialect.
//
// Expressions follow MySQL's operator precedence, lowest first:
//   OR ||  <  XOR  <  AND &&  <  NOT  <  comparison (= <=> < <= > >= != <>
//   IS, LIKE, IN, BETWEEN, REGEXP)  <  |  <  &  <  << >>  <  + -  <
//   * / DIV % MOD  <  ^  <  unary - + ~ ! BINARY  <  COLLATE  <  primary.
// Each level is one function that loops over its operators, so chains are
// left-associative and nothing is ever parsed twice (no backtracking beyond a
// fixed look-ahead of a few tokens).
//
// Syntax errors unwind the recursion with a private exception that `Parse`
// turns into a returned Error; nothing escapes to the caller.
#include "compiler/parser.h"

#include <cassert>
#include <cstring>

#include "compiler/lexer.h"
#include "core/ascii.h"

namespace zelk::sqlparse {
namespace {

using namespace ast;

struct SyntaxError {
  std::string message;
};

// Collects the items of a list straight into the arena, doubling as it goes.
template <class T>
class ListBuilder {
 public:
  explicit ListBuilder(Arena& arena) : arena_(arena) {}
  void Add(const T& value) {
    if (count_ == capacity_) Grow();
    items_[count_++] = value;
  }
  List<T> Done() const { return {items_, count_}; }
  std::uint32_t size() const { return count_; }

 private:
  void Grow() {
    std::uint32_t capacity = capacity_ ? capacity_ * 2 : 4;
    T* items = static_cast<T*>(arena_.Allocate(sizeof(T) * capacity, alignof(T)));
    if (count_) std::memcpy(static_cast<void*>(items), items_, sizeof(T) * count_);
    items_ = items;
    capacity_ = capacity;
  }
  Arena& arena_;
  T* items_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
};

// The entry of `words` equal to `word` ignoring case (static storage), or "".
template <std::size_t N>
std::string_view FindWord(std::string_view word, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (ascii::equalsLower(word, w)) return w;
  return {};
}

constexpr std::string_view kIntervalUnits[] = {"microsecond",
                                               "second",
                                               "minute",
                                               "hour",
                                               "day",
                                               "week",
                                               "month",
                                               "quarter",
                                               "year",
                                               "second_microsecond",
                                               "minute_microsecond",
                                               "minute_second",
                                               "hour_microsecond",
                                               "hour_second",
                                               "hour_minute",
                                               "day_microsecond",
                                               "day_second",
                                               "day_minute",
                                               "day_hour",
                                               "year_month"};

constexpr std::string_view kConvertTypes[] = {"binary", "char",    "nchar",  "date",     "datetime",
                                              "time",   "decimal", "signed", "unsigned", "double",
                                              "float",  "real",    "json",   "year"};

constexpr std::string_view kAdminVerbs[] = {
    "call",    "lock",       "unlock", "grant",     "revoke",  "analyze",   "optimize", "repair",
    "flush",   "kill",       "do",     "savepoint", "release", "load",      "handler",  "prepare",
    "execute", "deallocate", "check",  "checksum",  "install", "uninstall", "reset",    "purge",
    "xa",      "import",     "signal", "resignal",  "get",     "change",    "cache",    "help"};

constexpr std::string_view kDdlObjects[] = {
    "table",    "index",  "view",     "trigger",    "procedure", "function",
    "event",    "user",   "role",     "tablespace", "server",    "logfile",
    "database", "schema", "instance", "spatial",    "resource"};

class Parser {
 public:
  Parser(Tree& tree, const TokenList& tokens) : tree_(tree), arena_(tree.arena), tok_(tokens) {}

  Statement* ParseTop() {
    Statement* stmt = ParseStatement();
    Accept(Tok::Semicolon);
    if (Peek().type != Tok::End) Fail(Peek(), "';' or end of statement");
    return stmt;
  }

 private:
  // ---------------------------------------------------------------- tokens

  // The token array ends with kEndPadding End tokens, so looking a few
  // tokens ahead never needs a bounds check.
  const Token& Peek(std::uint32_t ahead = 0) const {
    assert(ahead < kEndPadding);
    return tok_.items[pos_ + ahead];
  }
  const Token& Advance() {
    const Token& t = Peek();
    if (pos_ < tok_.count - 1) ++pos_;
    return t;
  }
  bool Is(Tok type, std::uint32_t ahead = 0) const { return Peek(ahead).type == type; }
  bool IsKw(Kw kw, std::uint32_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::Word && t.kw == kw;
  }
  bool Accept(Tok type) {
    if (!Is(type)) return false;
    Advance();
    return true;
  }
  bool AcceptKw(Kw kw) {
    if (!IsKw(kw)) return false;
    Advance();
    return true;
  }
  const Token& Expect(Tok type) {
    if (!Is(type)) Fail(Peek(), TokenName(type));
    return Advance();
  }
  void ExpectKw(Kw kw) {
    if (!IsKw(kw)) FailExpectingKeyword(Peek(), kw);
    Advance();
  }

  // What a token of the type looks like, for "expected ..." messages.
  static std::string_view TokenName(Tok type) {
    switch (type) {
      case Tok::LParen:
        return "'('";
      case Tok::RParen:
        return "')'";
      case Tok::Comma:
        return "','";
      case Tok::Dot:
        return "'.'";
      case Tok::Eq:
        return "'='";
      case Tok::String:
        return "a string";
      case Tok::End:
        return "end of statement";
      default:
        return "another token";
    }
  }

  // Fails at `t`, saying where, what was found and, when `expected` is not
  // empty, what the grammar takes there.
  [[noreturn]] void Fail(const Token& t, std::string_view expected = {}) {
    std::string msg = "syntax error at position ";
    msg += std::to_string(t.pos + 1);
    if (t.type == Tok::End) {
      msg += ": unexpected end of statement";
      if (!expected.empty()) msg.append(", expected ").append(expected);
    } else {
      std::string_view near = tree_.source.substr(t.pos, t.len);
      if (near.size() > 40) near = near.substr(0, 40);
      msg += " near '";
      msg.append(near);
      msg += "'";
      if (!expected.empty()) msg.append(": expected ").append(expected);
    }
    throw SyntaxError{std::move(msg)};
  }

  [[noreturn]] void FailExpectingKeyword(const Token& t, Kw kw) {
    Fail(t, ascii::toUpper(KeywordText(kw)));
  }

  [[noreturn]] void TooDeep() const {
    throw SyntaxError{"syntax error at position " + std::to_string(Peek().pos + 1) +
                      ": statement nested more than " + std::to_string(kMaxDepth) + " levels deep"};
  }

  // Bounds the recursion so that deeply nested input fails cleanly.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.TooDeep();
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  template <class T>
  T* New() {
    return arena_.New<T>();
  }

  std::string_view LowerCopy(std::string_view text) {
    char* out = static_cast<char*>(arena_.Allocate(text.size() ? text.size() : 1, 1));
    if (!text.empty()) {
      std::memcpy(out, text.data(), text.size());
      ascii::lowerInPlace(out, text.size());
    }
    return {out, text.size()};
  }

  // --------------------------------------------------------- identifiers

  bool IsIdentAt(std::uint32_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::QuotedIdent || (t.type == Tok::Word && !IsReserved(t.kw));
  }
  Ident ParseIdent() {
    if (!IsIdentAt()) Fail(Peek(), "a name");
    return Advance().text;
  }
  // After a ".", MySQL takes any word, even a reserved one, as a name.
  Ident ParseNameAfterDot() {
    if (!Is(Tok::Word) && !Is(Tok::QuotedIdent)) Fail(Peek(), "a name");
    return Advance().text;
  }
  List<Ident> ParseIdentList() {
    ListBuilder<Ident> list(arena_);
    do list.Add(ParseIdent());
    while (Accept(Tok::Comma));
    return list.Done();
  }
  List<Ident> ParseParenIdentList() {
    Expect(Tok::LParen);
    List<Ident> list = ParseIdentList();
    Expect(Tok::RParen);
    return list;
  }

  // [db.]name
  TableName* ParseTableName() {
    auto* t = New<TableName>();
    t->name = ParseIdent();
    if (Is(Tok::Dot) && !Is(Tok::Star, 1)) {
      Advance();
      t->qualifier = t->name;
      t->name = ParseNameAfterDot();
    }
    return t;
  }

  // ----------------------------------------------------------- statements

  Statement* ParseStatement() {
    const Token& t = Peek();
    if (t.type == Tok::LParen) return ParseQuery();
    if (t.type != Tok::Word) Fail(t, "a statement");
    switch (t.kw) {
      case Kw::Select:
        return ParseQuery();
      case Kw::With:
        return ParseWith();
      case Kw::Insert:
      case Kw::Replace:
        return ParseInsert();
      case Kw::Update:
        return ParseUpdate();
      case Kw::Delete:
        return ParseDelete();
      case Kw::Create:
        return ParseCreateOrDrop("create");
      case Kw::Drop:
        return ParseCreateOrDrop("drop");
      case Kw::Alter:
        Advance();
        return ParseGenericDdl("alter");
      case Kw::Truncate:
        return ParseTruncate();
      case Kw::Rename:
        Advance();
        return ParseGenericDdl("rename");
      case Kw::Set:
        return SkipRest(New<Set>());
      case Kw::Show:
        return ParseShow();
      case Kw::Use:
        return ParseUse();
      case Kw::Begin:
        return SkipRest(New<Begin>());
      case Kw::Start:
        if (!IsKw(Kw::Transaction, 1)) FailExpectingKeyword(Peek(1), Kw::Transaction);
        return SkipRest(New<Begin>());
      case Kw::Commit:
        return SkipRest(New<Commit>());
      case Kw::Rollback:
        return SkipRest(New<Rollback>());
      case Kw::Explain:
      case Kw::Describe:
      case Kw::Desc:
        return SkipRest(New<Explain>());
      default:
        break;
    }
    std::string_view verb = FindWord(t.text, kAdminVerbs);
    if (verb.empty()) Fail(t, "a statement");
    auto* other = New<OtherAdmin>();
    other->verb = verb;
    return SkipRest(other);
  }

  // Consumes everything up to the optional ";" of a statement that is only
  // recognised, not parsed.
  template <class T>
  T* SkipRest(T* stmt) {
    while (!Is(Tok::End) && !Is(Tok::Semicolon)) Advance();
    return stmt;
  }

  Statement* ParseShow() {
    Advance();
    auto* show = New<Show>();
    if (Is(Tok::Word)) show->what = LowerCopy(Peek().text);
    return SkipRest(show);
  }

  Statement* ParseUse() {
    Advance();
    auto* use = New<Use>();
    if (IsIdentAt()) use->db = ParseIdent();
    return use;
  }

  Statement* ParseCreateOrDrop(std::string_view action) {
    Advance();
    if (IsKw(Kw::Database) || IsKw(Kw::Schema)) {
      Advance();
      auto* db = New<DbDdl>();
      db->action = action;
      if (AcceptKw(Kw::If)) {
        if (action == "create") ExpectKw(Kw::Not);
        ExpectKw(Kw::Exists);
        db->if_exists = true;
      }
      db->name = ParseIdent();
      if (action == "create") return SkipRest(db);  // character set options
      return db;
    }
    return ParseGenericDdl(action);
  }

  // CREATE/ALTER/DROP/RENAME [modifiers] object [IF [NOT] EXISTS] name ...
  Statement* ParseGenericDdl(std::string_view action) {
    auto* ddl = New<Ddl>();
    ddl->action = action;
    for (int look = 0; look < 8 && !Is(Tok::End) && !Is(Tok::Semicolon); ++look) {
      const Token& t = Advance();
      if (t.type != Tok::Word) continue;
      std::string_view object = FindWord(t.text, kDdlObjects);
      if (!object.empty() && object != "spatial") {
        ddl->object = object;
        break;
      }
    }
    if (!ddl->object.empty()) {
      if (AcceptKw(Kw::If)) {
        AcceptKw(Kw::Not);
        ExpectKw(Kw::Exists);
      }
      if (IsIdentAt()) ddl->table = ParseTableName();
      if (ddl->object == "index" && AcceptKw(Kw::On) && IsIdentAt()) ddl->table = ParseTableName();
    }
    return SkipRest(ddl);
  }

  Statement* ParseTruncate() {
    Advance();
    auto* ddl = New<Ddl>();
    ddl->action = "truncate";
    ddl->object = "table";
    AcceptKw(Kw::Table);
    ddl->table = ParseTableName();
    return ddl;
  }

  // WITH [RECURSIVE] name [(cols)] AS (query) [, ...] query
  Statement* ParseWith() {
    Nest nest(*this);
    Advance();
    auto* with = New<With>();
    if (Is(Tok::Word) && ascii::equalsLower(Peek().text, "recursive") && IsIdentAt(1)) {
      Advance();
      with->recursive = true;
    }
    ListBuilder<CommonTable> tables(arena_);
    do {
      CommonTable table;
      table.name = ParseIdent();
      if (Is(Tok::LParen)) table.columns = ParseParenIdentList();
      ExpectKw(Kw::As);
      Expect(Tok::LParen);
      table.query = ParseQuery();
      Expect(Tok::RParen);
      tables.Add(table);
    } while (Accept(Tok::Comma));
    with->tables = tables.Done();
    if (!IsKw(Kw::Select) && !Is(Tok::LParen)) FailExpectingKeyword(Peek(), Kw::Select);
    with->body = ParseQuery();
    return with;
  }

  // select_or_union [ORDER BY ..] [LIMIT ..] [lock]
  Statement* ParseQuery() {
    Nest nest(*this);
    Statement* left = ParseQueryPrimary();
    Union* last = nullptr;
    while (AcceptKw(Kw::Union)) {
      auto* u = New<Union>();
      if (AcceptKw(Kw::All)) {
        u->type = text::kUnionAll;
      } else {
        AcceptKw(Kw::Distinct);
        u->type = text::kUnion;
      }
      u->left = left;
      u->right = ParseQueryPrimary();
      left = last = u;
    }
    List<OrderItem> order_by = ParseOptionalOrderBy();
    Limit* limit = ParseOptionalLimit(true);
    std::string_view lock = ParseOptionalLock();
    if (last) {
      last->order_by = order_by;
      last->limit = limit;
      last->lock = lock;
    } else if (auto* select = Cast<Select>(left)) {
      select->order_by = order_by;
      select->limit = limit;
      select->lock = lock;
    } else if (!order_by.empty() || limit || !lock.empty()) {
      // ( SELECT ... ) ORDER BY ...: not supported.
      Fail(Peek(), "UNION or end of statement");
    }
    return left;
  }

  Statement* ParseQueryPrimary() {
    if (Is(Tok::LParen)) {
      Advance();
      auto* paren = New<ParenSelect>();
      paren->inner = ParseQuery();
      Expect(Tok::RParen);
      return paren;
    }
    if (!IsKw(Kw::Select)) FailExpectingKeyword(Peek(), Kw::Select);
    return ParseSelectCore();
  }

  // SELECT [options] items [FROM ..] [WHERE ..] [GROUP BY ..] [HAVING ..]
  Select* ParseSelectCore() {
    ExpectKw(Kw::Select);
    auto* s = New<Select>();
    ListBuilder<std::string_view> hints(arena_);
    for (bool more = true; more && Is(Tok::Word);) {
      switch (Peek().kw) {
        case Kw::All:
          Advance();
          break;
        case Kw::Distinct:
        case Kw::Distinctrow:
          Advance();
          s->distinct = true;
          break;
        case Kw::HighPriority:
        case Kw::StraightJoin:
        case Kw::SqlSmallResult:
        case Kw::SqlBigResult:
        case Kw::SqlBufferResult:
        case Kw::SqlCache:
        case Kw::SqlNoCache:
        case Kw::SqlCalcFoundRows:
          hints.Add(KeywordText(Advance().kw));
          break;
        default:
          more = false;
          break;
      }
    }
    s->hints = hints.Done();
    ListBuilder<SelectItem*> items(arena_);
    do items.Add(ParseSelectItem());
    while (Accept(Tok::Comma));
    s->items = items.Done();
    if (AcceptKw(Kw::From)) {
      if (!AcceptKw(Kw::Dual)) s->from = ParseTableRefs();
    }
    if (AcceptKw(Kw::Where)) s->where = ParseExpr();
    if (AcceptKw(Kw::Group)) {
      ExpectKw(Kw::By);
      s->group_by = ParseExprList();
      if (IsKw(Kw::With) && IsKw(Kw::Rollup, 1)) {
        Advance();
        Advance();
        s->with_rollup = true;
      }
    }
    if (AcceptKw(Kw::Having)) s->having = ParseExpr();
    return s;
  }

  bool IsNameTok(std::uint32_t ahead) const {
    return Is(Tok::Word, ahead) || Is(Tok::QuotedIdent, ahead);
  }

  SelectItem* ParseSelectItem() {
    if (Accept(Tok::Star)) return New<StarItem>();
    if (IsNameTok(0) && Is(Tok::Dot, 1) && Is(Tok::Star, 2)) {
      auto* star = New<StarItem>();
      star->table.name = ParseIdent();
      Advance();
      Advance();
      return star;
    }
    if (IsNameTok(0) && Is(Tok::Dot, 1) && IsNameTok(2) && Is(Tok::Dot, 3) && Is(Tok::Star, 4)) {
      auto* star = New<StarItem>();
      star->table.qualifier = ParseIdent();
      Advance();
      star->table.name = ParseNameAfterDot();
      Advance();
      Advance();
      return star;
    }
    auto* item = New<AliasedItem>();
    item->expr = ParseExpr();
    item->alias = ParseOptionalAlias(/*allow_string=*/true);
    return item;
  }

  Ident ParseOptionalAlias(bool allow_string) {
    if (AcceptKw(Kw::As)) {
      if (allow_string && Is(Tok::String)) return Advance().text;
      return ParseIdent();
    }
    if (IsIdentAt()) return Advance().text;
    if (allow_string && Is(Tok::String)) return Advance().text;
    return {};
  }

  List<OrderItem> ParseOptionalOrderBy() {
    if (!IsKw(Kw::Order)) return {};
    Advance();
    ExpectKw(Kw::By);
    ListBuilder<OrderItem> items(arena_);
    do {
      OrderItem item;
      item.expr = ParseExpr();
      if (AcceptKw(Kw::Desc)) {
        item.direction = text::kDesc;
      } else {
        AcceptKw(Kw::Asc);
      }
      items.Add(item);
    } while (Accept(Tok::Comma));
    return items.Done();
  }

  // LIMIT count | LIMIT offset, count | LIMIT count OFFSET offset. UPDATE and
  // DELETE take a row count only.
  Limit* ParseOptionalLimit(bool allow_offset) {
    if (!AcceptKw(Kw::Limit)) return nullptr;
    auto* limit = New<Limit>();
    limit->count = ParseLimitValue();
    if (allow_offset && Accept(Tok::Comma)) {
      limit->offset = limit->count;
      limit->offset_first = true;
      limit->count = ParseLimitValue();
    } else if (allow_offset && AcceptKw(Kw::Offset)) {
      limit->offset = ParseLimitValue();
    }
    return limit;
  }

  Expr* ParseLimitValue() {
    const Token& t = Peek();
    if (t.type == Tok::Int) return MakeLiteral(LiteralType::Int, Advance().text);
    if (t.type == Tok::Question || t.type == Tok::NamedArg) return ParsePlaceholder();
    Fail(t, "a whole number or a placeholder");
  }

  std::string_view ParseOptionalLock() {
    if (IsKw(Kw::Lock)) {
      Advance();
      ExpectKw(Kw::In);
      ExpectKw(Kw::Share);
      ExpectKw(Kw::Mode);
      return text::kLockInShareMode;
    }
    if (!IsKw(Kw::For)) return {};
    Advance();
    bool update = AcceptKw(Kw::Update);
    if (!update) ExpectKw(Kw::Share);
    if (AcceptKw(Kw::Nowait)) return update ? text::kForUpdateNowait : text::kForShareNowait;
    if (AcceptKw(Kw::Skip)) {
      ExpectKw(Kw::Locked);
      return update ? text::kForUpdateSkipLocked : text::kForShareSkipLocked;
    }
    return update ? text::kForUpdate : text::kForShare;
  }

  // {INSERT [prio] [IGNORE] | REPLACE [prio]} [INTO] t [PARTITION (..)]
  //   [(cols)] {VALUES rows | select | SET assignments} [ON DUPLICATE KEY UPDATE ..]
  Statement* ParseInsert() {
    auto* ins = New<Insert>();
    ins->action = Advance().kw == Kw::Replace ? text::kReplace : text::kInsert;
    if (IsKw(Kw::LowPriority) || IsKw(Kw::Delayed) ||
        (ins->action == text::kInsert && IsKw(Kw::HighPriority))) {
      ins->priority = KeywordText(Advance().kw);
    }
    if (ins->action == text::kInsert) ins->ignore = AcceptKw(Kw::Ignore);
    AcceptKw(Kw::Into);
    ins->table = ParseTableName();
    if (AcceptKw(Kw::Partition)) ins->partitions = ParseParenIdentList();
    if (Is(Tok::LParen) && !IsKw(Kw::Select, 1) && !Is(Tok::LParen, 1)) {
      Advance();
      if (!Accept(Tok::RParen)) {
        ins->columns = ParseIdentList();
        Expect(Tok::RParen);
      }
    }
    if (AcceptKw(Kw::Values) || AcceptKw(Kw::Value)) {
      ins->rows = ParseValueRows();
    } else if (IsKw(Kw::Select) || Is(Tok::LParen)) {
      ins->select = ParseQuery();
    } else if (ins->columns.empty() && AcceptKw(Kw::Set)) {
      List<Assignment> set = ParseAssignments();
      ListBuilder<Ident> cols(arena_);
      ListBuilder<Expr*> row(arena_);
      for (const Assignment& a : set) {
        cols.Add(a.column->name);
        row.Add(a.expr);
      }
      ins->columns = cols.Done();
      ListBuilder<List<Expr*>> rows(arena_);
      rows.Add(row.Done());
      ins->rows = rows.Done();
    } else {
      Fail(Peek(), "VALUES, SELECT or SET");
    }
    if (AcceptKw(Kw::On)) {
      ExpectKw(Kw::Duplicate);
      ExpectKw(Kw::Key);
      ExpectKw(Kw::Update);
      ins->on_duplicate = ParseAssignments();
    }
    return ins;
  }

  List<List<Expr*>> ParseValueRows() {
    ListBuilder<List<Expr*>> rows(arena_);
    do {
      Expect(Tok::LParen);
      ListBuilder<Expr*> row(arena_);
      if (!Is(Tok::RParen)) {
        do row.Add(ParseExpr());
        while (Accept(Tok::Comma));
      }
      Expect(Tok::RParen);
      rows.Add(row.Done());
    } while (Accept(Tok::Comma));
    return rows.Done();
  }

  List<Assignment> ParseAssignments() {
    ListBuilder<Assignment> list(arena_);
    do {
      Assignment a;
      a.column = ParseColumnRef();
      Expect(Tok::Eq);
      a.expr = ParseExpr();
      list.Add(a);
    } while (Accept(Tok::Comma));
    return list.Done();
  }

  ColumnRef* ParseColumnRef() {
    Ident first = ParseIdent();
    return ParseColumnRest(first);
  }

  // The rest of a column name after its first part: [.b[.c]].
  ColumnRef* ParseColumnRest(Ident first) {
    auto* col = New<ColumnRef>();
    col->name = first;
    if (Accept(Tok::Dot)) {
      col->qualifier.name = col->name;
      col->name = ParseNameAfterDot();
      if (Accept(Tok::Dot)) {
        col->qualifier.qualifier = col->qualifier.name;
        col->qualifier.name = col->name;
        col->name = ParseNameAfterDot();
      }
    }
    return col;
  }

  // UPDATE [LOW_PRIORITY] [IGNORE] tables SET .. [WHERE ..] [ORDER BY ..] [LIMIT n]
  Statement* ParseUpdate() {
    Advance();
    auto* up = New<Update>();
    up->low_priority = AcceptKw(Kw::LowPriority);
    up->ignore = AcceptKw(Kw::Ignore);
    up->tables = ParseTableRefs();
    ExpectKw(Kw::Set);
    up->set = ParseAssignments();
    if (AcceptKw(Kw::Where)) up->where = ParseExpr();
    up->order_by = ParseOptionalOrderBy();
    up->limit = ParseOptionalLimit(false);
    return up;
  }

  Statement* ParseDelete() {
    Advance();
    auto* del = New<Delete>();
    for (bool more = true; more;) {
      if (AcceptKw(Kw::LowPriority))
        del->low_priority = true;
      else if (AcceptKw(Kw::Quick))
        del->quick = true;
      else if (AcceptKw(Kw::Ignore))
        del->ignore = true;
      else
        more = false;
    }
    if (AcceptKw(Kw::From)) {
      bool star = false;
      TableName* first = ParseDeleteTarget(star);
      if (star || Is(Tok::Comma) || IsKw(Kw::Using)) {
        // DELETE FROM t1, t2 USING table_references [WHERE ..]
        del->targets = ParseDeleteTargets(first);
        ExpectKw(Kw::Using);
        del->tables = ParseTableRefs();
        if (AcceptKw(Kw::Where)) del->where = ParseExpr();
        return del;
      }
      // DELETE FROM t [[AS] a] [PARTITION (..)] [WHERE ..] [ORDER BY ..] [LIMIT n]
      auto* table = New<AliasedTable>();
      table->expr = first;
      table->alias = ParseOptionalAlias(false);
      if (AcceptKw(Kw::Partition)) del->partitions = ParseParenIdentList();
      ListBuilder<TableExpr*> tables(arena_);
      tables.Add(table);
      del->tables = tables.Done();
      if (AcceptKw(Kw::Where)) del->where = ParseExpr();
      del->order_by = ParseOptionalOrderBy();
      del->limit = ParseOptionalLimit(false);
      return del;
    }
    // DELETE t1, t2 FROM table_references [WHERE ..]
    bool star = false;
    del->targets = ParseDeleteTargets(ParseDeleteTarget(star));
    ExpectKw(Kw::From);
    del->tables = ParseTableRefs();
    if (AcceptKw(Kw::Where)) del->where = ParseExpr();
    return del;
  }

  TableName* ParseDeleteTarget(bool& star) {
    TableName* t = ParseTableName();
    if (Is(Tok::Dot) && Is(Tok::Star, 1)) {
      Advance();
      Advance();
      star = true;
    }
    return t;
  }

  List<TableName*> ParseDeleteTargets(TableName* first) {
    ListBuilder<TableName*> list(arena_);
    list.Add(first);
    bool star = false;
    while (Accept(Tok::Comma)) list.Add(ParseDeleteTarget(star));
    return list.Done();
  }

  // ------------------------------------------------------ table references

  List<TableExpr*> ParseTableRefs() {
    ListBuilder<TableExpr*> list(arena_);
    do list.Add(ParseTableRef());
    while (Accept(Tok::Comma));
    return list.Done();
  }

  // Joins chain to the left: every join is one more level of the tree, which
  // the printers walk recursively, so a chain counts against the nesting
  // limit like parentheses do.
  TableExpr* ParseTableRef() {
    TableExpr* left = ParseTableFactor();
    int levels = depth_;
    for (;;) {
      std::string_view kind;
      bool needs_condition = false;
      bool natural = false;
      if (AcceptKw(Kw::Join)) {
        kind = text::kJoin;
      } else if (IsKw(Kw::Inner) && IsKw(Kw::Join, 1)) {
        Advance(), Advance();
        kind = text::kJoin;
      } else if (IsKw(Kw::Cross) && IsKw(Kw::Join, 1)) {
        Advance(), Advance();
        kind = text::kCrossJoin;
      } else if (AcceptKw(Kw::StraightJoin)) {
        kind = text::kStraightJoin;
      } else if (IsKw(Kw::Left) || IsKw(Kw::Right)) {
        kind = Advance().kw == Kw::Left ? text::kLeftJoin : text::kRightJoin;
        AcceptKw(Kw::Outer);
        ExpectKw(Kw::Join);
        needs_condition = true;
      } else if (AcceptKw(Kw::Natural)) {
        natural = true;
        kind = text::kNaturalJoin;
        if (IsKw(Kw::Left) || IsKw(Kw::Right)) {
          kind = Advance().kw == Kw::Left ? text::kNaturalLeftJoin : text::kNaturalRightJoin;
          AcceptKw(Kw::Outer);
        }
        ExpectKw(Kw::Join);
      } else {
        return left;
      }
      if (++levels > kMaxDepth) TooDeep();
      auto* join = New<Join>();
      join->left = left;
      join->join = kind;
      join->right = ParseTableFactor();
      if (!natural) {
        if (AcceptKw(Kw::On)) {
          join->on = ParseExpr();
        } else if (kind != text::kStraightJoin && AcceptKw(Kw::Using)) {
          join->using_cols = ParseParenIdentList();
        } else if (needs_condition) {
          Fail(Peek(), "ON or USING");
        }
      }
      left = join;
    }
  }

  TableExpr* ParseTableFactor() {
    Nest nest(*this);
    if (Is(Tok::LParen)) {
      if (IsKw(Kw::Select, 1) || (Is(Tok::LParen, 1) && IsKw(Kw::Select, 2))) {
        Advance();
        auto* sub = New<Subquery>();
        sub->stmt = ParseQuery();
        Expect(Tok::RParen);
        auto* table = New<AliasedTable>();
        table->expr = sub;
        table->alias = ParseOptionalAlias(false);
        return table;
      }
      Advance();
      auto* paren = New<ParenTables>();
      paren->tables = ParseTableRefs();
      Expect(Tok::RParen);
      return paren;
    }
    auto* table = New<AliasedTable>();
    table->expr = ParseTableName();
    if (AcceptKw(Kw::Partition)) table->partitions = ParseParenIdentList();
    table->alias = ParseOptionalAlias(false);
    table->hints = ParseIndexHints();
    return table;
  }

  List<IndexHint> ParseIndexHints() {
    ListBuilder<IndexHint> hints(arena_);
    while ((IsKw(Kw::Use) || IsKw(Kw::Force) || IsKw(Kw::Ignore)) &&
           (IsKw(Kw::Index, 1) || IsKw(Kw::Key, 1))) {
      IndexHint hint;
      hint.type = KeywordText(Advance().kw);
      Advance();
      if (AcceptKw(Kw::For)) {
        if (AcceptKw(Kw::Join)) {
          hint.scope = "join";
        } else if (AcceptKw(Kw::Order)) {
          ExpectKw(Kw::By);
          hint.scope = "order by";
        } else {
          ExpectKw(Kw::Group);
          ExpectKw(Kw::By);
          hint.scope = "group by";
        }
      }
      Expect(Tok::LParen);
      if (!Is(Tok::RParen)) hint.indexes = ParseIdentList();
      Expect(Tok::RParen);
      hints.Add(hint);
    }
    return hints.Done();
  }

  // ---------------------------------------------------------- expressions

  List<Expr*> ParseExprList() {
    ListBuilder<Expr*> list(arena_);
    do list.Add(ParseExpr());
    while (Accept(Tok::Comma));
    return list.Done();
  }

  Expr* ParseExpr() {
    if (Expr* simple = ParseSimpleOperand()) return simple;
    Nest nest(*this);
    return ParseOr();
  }

  // An expression of one token that no operator follows (a column, a
  // placeholder, a number: the usual select item, argument and compared
  // value), read at once as the levels below ParseOr would read it; null
  // for any other, which they read.
  Expr* ParseSimpleOperand() {
    if (!EndsOperand(Peek(1))) return nullptr;
    const Token& t = Peek();
    switch (t.type) {
      case Tok::Word:
        if (t.kw != Kw::None) return nullptr;  // keywords have forms of their own
        return ParseColumnRest(Advance().text);
      case Tok::QuotedIdent:
        return ParseColumnRest(Advance().text);
      case Tok::Question:
      case Tok::NamedArg:
        return ParsePlaceholder();
      case Tok::Int:
        return MakeLiteral(LiteralType::Int, Advance().text);
      case Tok::Float:
        return MakeLiteral(LiteralType::Float, Advance().text);
      default:
        return nullptr;
    }
  }

  // Whether `t`, standing after an operand, can belong to no operator of
  // an expression (nor make the operand a call or a qualified name): the
  // end of a list or of the statement, a clause's keyword, or a plain word
  // (an alias).
  static bool EndsOperand(const Token& t) {
    switch (t.type) {
      case Tok::Comma:
      case Tok::RParen:
      case Tok::Semicolon:
      case Tok::End:
        return true;
      case Tok::Word:
        switch (t.kw) {
          case Kw::None:
          case Kw::As:
          case Kw::From:
          case Kw::Where:
          case Kw::Group:
          case Kw::Order:
          case Kw::Having:
          case Kw::Limit:
          case Kw::Asc:
          case Kw::Desc:
          case Kw::Then:
          case Kw::When:
          case Kw::Else:
          case Kw::End:
            return true;
          default:
            return false;
        }
      default:
        return false;
    }
  }

  Expr* ParseOr() {
    Expr* left = ParseXor();
    while (IsKw(Kw::Or) || Is(Tok::PipePipe)) {
      Advance();
      auto* e = New<Or>();
      e->left = left;
      e->right = ParseXor();
      left = e;
    }
    return left;
  }

  Expr* ParseXor() {
    Expr* left = ParseAnd();
    while (AcceptKw(Kw::Xor)) {
      auto* e = New<Xor>();
      e->left = left;
      e->right = ParseAnd();
      left = e;
    }
    return left;
  }

  Expr* ParseAnd() {
    Expr* left = ParseNot();
    while (IsKw(Kw::And) || Is(Tok::AmpAmp)) {
      Advance();
      auto* e = New<And>();
      e->left = left;
      e->right = ParseNot();
      left = e;
    }
    return left;
  }

  Expr* ParseNot() {
    if (IsKw(Kw::Not)) {
      Nest nest(*this);
      Advance();
      auto* e = New<Not>();
      e->operand = ParseNot();
      return e;
    }
    return ParsePredicate();
  }

  static std::string_view ComparisonOp(Tok t) {
    switch (t) {
      case Tok::Eq:
        return text::kEq;
      case Tok::Lt:
        return text::kLt;
      case Tok::Gt:
        return text::kGt;
      case Tok::Le:
        return text::kLe;
      case Tok::Ge:
        return text::kGe;
      case Tok::Ne:
        return text::kNe;
      case Tok::NullSafeEq:
        return text::kNullSafeEq;
      default:
        return {};
    }
  }

  Comparison* MakeComparison(std::string_view op, Expr* left, Expr* right) {
    auto* c = New<Comparison>();
    c->op = op;
    c->left = left;
    c->right = right;
    return c;
  }

  // Comparisons and the other predicates share one level, left to right.
  Expr* ParsePredicate() {
    Expr* left = ParseBitOr();
    for (;;) {
      std::string_view op = ComparisonOp(Peek().type);
      if (!op.empty()) {
        Advance();
        left = MakeComparison(op, left, ParseBitOr());
        continue;
      }
      if (IsKw(Kw::Is)) {
        left = ParseIs(left);
        continue;
      }
      bool negated = false;
      std::uint32_t k = 0;
      if (IsKw(Kw::Not)) {
        const Token& next = Peek(1);
        if (next.type != Tok::Word ||
            (next.kw != Kw::Like && next.kw != Kw::In && next.kw != Kw::Between &&
             next.kw != Kw::Regexp && next.kw != Kw::Rlike)) {
          return left;
        }
        negated = true;
        k = 1;
      }
      const Token& t = Peek(k);
      if (t.type != Tok::Word) return left;
      switch (t.kw) {
        case Kw::Like: {
          pos_ += k + 1;
          auto* c = MakeComparison(negated ? text::kNotLike : text::kLike, left, ParseBitOr());
          if (AcceptKw(Kw::Escape)) c->escape = ParseBitOr();
          left = c;
          break;
        }
        case Kw::Regexp:
        case Kw::Rlike:
          pos_ += k + 1;
          left = MakeComparison(negated ? text::kNotRegexp : text::kRegexp, left, ParseBitOr());
          break;
        case Kw::In:
          pos_ += k + 1;
          left = MakeComparison(negated ? text::kNotIn : text::kIn, left, ParseInList());
          break;
        case Kw::Between: {
          pos_ += k + 1;
          auto* b = New<Between>();
          b->negated = negated;
          b->operand = left;
          b->from = ParseBitOr();
          ExpectKw(Kw::And);
          b->to = ParseBitOr();
          left = b;
          break;
        }
        default:
          return left;
      }
    }
  }

  Expr* ParseIs(Expr* left) {
    Advance();
    bool negated = AcceptKw(Kw::Not);
    auto* e = New<ast::Is>();
    e->operand = left;
    if (AcceptKw(Kw::Null)) {
      e->op = negated ? text::kIsNotNull : text::kIsNull;
    } else if (AcceptKw(Kw::True)) {
      e->op = negated ? text::kIsNotTrue : text::kIsTrue;
    } else if (AcceptKw(Kw::False)) {
      e->op = negated ? text::kIsNotFalse : text::kIsFalse;
    } else if (AcceptKw(Kw::Unknown)) {
      e->op = negated ? text::kIsNotUnknown : text::kIsUnknown;
    } else {
      Fail(Peek(), "NULL, TRUE, FALSE or UNKNOWN");
    }
    return e;
  }

  // The right side of IN: ( subquery ) or ( expr, ... ) as a Tuple.
  Expr* ParseInList() {
    Expect(Tok::LParen);
    if (IsKw(Kw::Select)) {
      auto* sub = New<Subquery>();
      sub->stmt = ParseQuery();
      Expect(Tok::RParen);
      return sub;
    }
    auto* tuple = New<Tuple>();
    tuple->items = ParseExprList();
    Expect(Tok::RParen);
    return tuple;
  }

  Binary* MakeBinary(std::string_view op, Expr* left, Expr* right) {
    auto* b = New<Binary>();
    b->op = op;
    b->left = left;
    b->right = right;
    return b;
  }

  struct BinaryOp {
    std::string_view text;
    int precedence = 0;  // 0: no binary operator here
  };

  // The operators between the comparison level and the unary level, by
  // binding strength: | < & < << >> < + - < * / DIV % MOD < ^.
  BinaryOp PeekBinaryOp() const {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::Pipe:
        return {text::kBitOr, 1};
      case Tok::Amp:
        return {text::kBitAnd, 2};
      case Tok::ShiftLeft:
        return {text::kShiftLeft, 3};
      case Tok::ShiftRight:
        return {text::kShiftRight, 3};
      case Tok::Plus:
        return {text::kPlus, 4};
      case Tok::Minus:
        return {text::kMinus, 4};
      case Tok::Star:
        return {text::kMult, 5};
      case Tok::Slash:
        return {text::kDiv, 5};
      case Tok::Percent:
        return {text::kMod, 5};
      case Tok::Caret:
        return {text::kBitXor, 6};
      case Tok::Word:
        if (t.kw == Kw::Mod) return {text::kMod, 5};
        if (t.kw == Kw::Div) return {text::kIntDiv, 5};
        return {};
      default:
        return {};
    }
  }

  Expr* ParseBitOr() { return ParseBinary(1); }

  // Precedence climbing: an operand binds to the tighter of its two
  // operators, and operators of equal strength associate to the left. The
  // recursion is at most six levels deep per operand.
  Expr* ParseBinary(int min_precedence) {
    Expr* left = ParseUnary();
    for (;;) {
      BinaryOp op = PeekBinaryOp();
      if (op.precedence == 0 || op.precedence < min_precedence) return left;
      Advance();
      Expr* right = ParseBinary(op.precedence + 1);
      left = MakeBinary(op.text, left, right);
    }
  }

  Expr* ParseUnary() {
    std::string_view op;
    switch (Peek().type) {
      case Tok::Minus:
        op = text::kUMinus;
        break;
      case Tok::Plus:
        op = text::kUPlus;
        break;
      case Tok::Tilde:
        op = text::kTilde;
        break;
      case Tok::Bang:
        op = text::kBang;
        break;
      case Tok::Word:
        if (Peek().kw == Kw::Binary) op = text::kBinary;
        break;
      default:
        break;
    }
    if (op.empty()) return ParseCollate();
    Nest nest(*this);
    const Token& sign = Advance();
    // A minus written on a number literal belongs to the literal.
    if (op == text::kUMinus && (Is(Tok::Int) || Is(Tok::Float)) && !FollowsTighterOperator()) {
      const Token& num = Advance();
      auto text = tree_.source.substr(sign.pos, num.pos + num.len - sign.pos);
      if (num.pos != sign.pos + 1) {  // "- 5": drop the blanks in between
        char* out = static_cast<char*>(arena_.Allocate(num.len + 1, 1));
        out[0] = '-';
        std::memcpy(out + 1, num.text.data(), num.len);
        text = {out, num.len + std::size_t(1)};
      }
      return ParseCollateRest(
          MakeLiteral(num.type == Tok::Int ? LiteralType::Int : LiteralType::Float, text));
    }
    auto* u = New<Unary>();
    u->op = op;
    u->operand = ParseUnary();
    return u;
  }

  // Unary minus binds tighter than every binary operator (-2 ^ 3 is
  // (-2) ^ 3), so the literal may take the sign, unless COLLATE follows: it
  // binds tighter still and applies to the bare number.
  bool FollowsTighterOperator() const { return IsKw(Kw::Collate, 1); }

  Expr* ParseCollate() { return ParseCollateRest(ParsePrimary()); }

  Expr* ParseCollateRest(Expr* expr) {
    while (AcceptKw(Kw::Collate)) {
      auto* c = New<Collate>();
      c->expr = expr;
      c->collation = Is(Tok::String) ? Advance().text : ParseIdent();
      expr = c;
    }
    return expr;
  }

  Literal* MakeLiteral(LiteralType kind, std::string_view value) {
    auto* lit = New<Literal>();
    lit->type = kind;
    lit->value = value;
    return lit;
  }

  Expr* ParsePlaceholder() {
    const Token& t = Advance();
    if (t.type == Tok::NamedArg) return MakeLiteral(LiteralType::ValueArg, t.text);
    char buf[16] = {':', 'v'};
    std::size_t n = 2;
    unsigned number = ++placeholders_;
    char digits[12];
    std::size_t d = 0;
    do digits[d++] = char('0' + number % 10);
    while ((number /= 10) != 0);
    while (d) buf[n++] = digits[--d];
    return MakeLiteral(LiteralType::ValueArg, arena_.Copy({buf, n}));
  }

  // One or more adjacent string literals, joined as MySQL does.
  Expr* ParseStringLiteral() {
    std::string_view value = Advance().text;
    if (Is(Tok::String)) {
      std::size_t total = value.size();
      for (std::uint32_t i = pos_; tok_.items[i].type == Tok::String; ++i)
        total += tok_.items[i].text.size();
      char* out = static_cast<char*>(arena_.Allocate(total ? total : 1, 1));
      std::memcpy(out, value.data(), value.size());
      std::size_t n = value.size();
      while (Is(Tok::String)) {
        std::string_view more = Advance().text;
        std::memcpy(out + n, more.data(), more.size());
        n += more.size();
      }
      value = {out, n};
    }
    return MakeLiteral(LiteralType::String, value);
  }

  Expr* ParsePrimary() {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::String:
        return ParseStringLiteral();
      case Tok::Int:
        return MakeLiteral(LiteralType::Int, Advance().text);
      case Tok::Float:
        return MakeLiteral(LiteralType::Float, Advance().text);
      case Tok::HexNum:
        return MakeLiteral(LiteralType::HexNum, Advance().text);
      case Tok::HexString:
        return MakeLiteral(LiteralType::HexString, Advance().text);
      case Tok::Bit:
        return MakeLiteral(LiteralType::Bit, Advance().text);
      case Tok::Question:
      case Tok::NamedArg:
        return ParsePlaceholder();
      case Tok::LParen:
        return ParseParenthesised();
      case Tok::QuotedIdent:
        return ParseNameExpr();
      case Tok::Word:
        break;
      default:
        Fail(t, "an expression");
    }
    switch (t.kw) {
      case Kw::True:
      case Kw::False: {
        auto* b = New<BoolLiteral>();
        b->value = Advance().kw == Kw::True;
        return b;
      }
      case Kw::Null:
        Advance();
        return New<NullLiteral>();
      case Kw::Case:
        return ParseCase();
      case Kw::Exists:
        return ParseExists();
      case Kw::Interval:
        return ParseInterval();
      case Kw::Default:
        return ParseDefault();
      case Kw::Match:
        return ParseMatch();
      case Kw::Convert:
        return ParseConvert();
      case Kw::Values:
        if (Is(Tok::LParen, 1)) return ParseValuesFunc();
        break;
      case Kw::Cast:
        if (Is(Tok::LParen, 1)) return ParseCast();
        break;
      case Kw::Extract:
        if (Is(Tok::LParen, 1)) return ParseExtract();
        break;
      case Kw::GroupConcat:
        if (Is(Tok::LParen, 1)) return ParseGroupConcat();
        break;
      case Kw::Substring:
      case Kw::Substr:
        if (Is(Tok::LParen, 1)) return ParseSubstring();
        break;
      case Kw::Row:
        if (Is(Tok::LParen, 1)) {
          Advance();
          Advance();
          auto* tuple = New<Tuple>();
          tuple->items = ParseExprList();
          Expect(Tok::RParen);
          return tuple;
        }
        break;
      case Kw::CurrentDate:
      case Kw::CurrentTime:
      case Kw::CurrentTimestamp:
      case Kw::CurrentUser:
      case Kw::Localtime:
      case Kw::Localtimestamp:
      case Kw::UtcDate:
      case Kw::UtcTime:
      case Kw::UtcTimestamp:
        if (!Is(Tok::LParen, 1)) {
          auto* f = New<FuncCall>();
          f->name = Advance().text;
          f->bare = true;
          return f;
        }
        break;
      default:
        break;
    }
    if (IsReserved(t.kw) && !(IsFunctionKeyword(t.kw) && Is(Tok::LParen, 1))) {
      Fail(t, "an expression");
    }
    return ParseNameExpr();
  }

  // A column name, a qualified column name, or a function call.
  Expr* ParseNameExpr() {
    const Token& first = Advance();
    if (first.type == Tok::Word && Is(Tok::LParen)) return ParseFuncCall({}, first.text);
    if (Is(Tok::Dot) && (Is(Tok::Word, 1) || Is(Tok::QuotedIdent, 1)) && Is(Tok::LParen, 2) &&
        Peek(1).type == Tok::Word) {
      Advance();
      Ident name = Advance().text;
      return ParseFuncCall(first.text, name);
    }
    return ParseColumnRest(first.text);
  }

  // name ( [DISTINCT|ALL] args ), at the "(".
  Expr* ParseFuncCall(Ident qualifier, Ident name) {
    Expect(Tok::LParen);
    auto* f = New<FuncCall>();
    f->qualifier = qualifier;
    f->name = name;
    if (AcceptKw(Kw::Distinct))
      f->distinct = true;
    else
      AcceptKw(Kw::All);
    ListBuilder<SelectItem*> args(arena_);
    if (!Is(Tok::RParen)) {
      do {
        if (Accept(Tok::Star)) {
          args.Add(New<StarItem>());
        } else {
          auto* arg = New<AliasedItem>();
          arg->expr = ParseExpr();
          args.Add(arg);
        }
      } while (Accept(Tok::Comma));
    }
    Expect(Tok::RParen);
    f->args = args.Done();
    return f;
  }

  // ( subquery ) | ( expr ) | ( expr, expr, ... )
  Expr* ParseParenthesised() {
    Advance();
    if (IsKw(Kw::Select) || (Is(Tok::LParen) && IsKw(Kw::Select, 1) && QueryFollowsParen())) {
      auto* sub = New<Subquery>();
      sub->stmt = ParseQuery();
      Expect(Tok::RParen);
      return sub;
    }
    Expr* first = ParseExpr();
    if (Accept(Tok::Comma)) {
      ListBuilder<Expr*> items(arena_);
      items.Add(first);
      do items.Add(ParseExpr());
      while (Accept(Tok::Comma));
      Expect(Tok::RParen);
      auto* tuple = New<Tuple>();
      tuple->items = items.Done();
      return tuple;
    }
    Expect(Tok::RParen);
    auto* paren = New<Paren>();
    paren->inner = first;
    return paren;
  }

  // At "( ( SELECT": true when the inner parenthesised query is followed by
  // UNION, ORDER BY or LIMIT, i.e. the outer parentheses hold a query rather
  // than an expression that starts with a subquery. Scans to the matching ")".
  bool QueryFollowsParen() const {
    int depth = 0;
    for (std::uint32_t i = pos_;; ++i) {
      const Token& t = tok_.items[i];
      if (t.type == Tok::End) return false;
      if (t.type == Tok::LParen) ++depth;
      if (t.type == Tok::RParen && --depth == 0) {
        const Token& next = tok_.items[i + 1];
        return next.type == Tok::Word &&
               (next.kw == Kw::Union || next.kw == Kw::Order || next.kw == Kw::Limit);
      }
    }
  }

  Expr* ParseCase() {
    Advance();
    auto* c = New<Case>();
    if (!IsKw(Kw::When)) c->operand = ParseExpr();
    ListBuilder<When> whens(arena_);
    while (AcceptKw(Kw::When)) {
      When w;
      w.cond = ParseExpr();
      ExpectKw(Kw::Then);
      w.result = ParseExpr();
      whens.Add(w);
    }
    if (whens.size() == 0) FailExpectingKeyword(Peek(), Kw::When);
    c->whens = whens.Done();
    if (AcceptKw(Kw::Else)) c->else_result = ParseExpr();
    ExpectKw(Kw::End);
    return c;
  }

  Expr* ParseExists() {
    Advance();
    Expect(Tok::LParen);
    auto* e = New<Exists>();
    e->subquery = New<Subquery>();
    e->subquery->stmt = ParseQuery();
    Expect(Tok::RParen);
    return e;
  }

  std::string_view ParseIntervalUnit() {
    if (!Is(Tok::Word)) Fail(Peek(), "an interval unit");
    std::string_view unit = FindWord(Peek().text, kIntervalUnits);
    if (unit.empty()) Fail(Peek(), "an interval unit");
    Advance();
    return unit;
  }

  Expr* ParseInterval() {
    Advance();
    auto* i = New<Interval>();
    i->value = ParseExpr();
    i->unit = ParseIntervalUnit();
    return i;
  }

  Expr* ParseDefault() {
    Advance();
    auto* d = New<Default>();
    if (Accept(Tok::LParen)) {
      d->column = ParseIdent();
      Expect(Tok::RParen);
    }
    return d;
  }

  Expr* ParseValuesFunc() {
    Advance();
    Expect(Tok::LParen);
    auto* v = New<ValuesFunc>();
    v->column = ParseColumnRef();
    Expect(Tok::RParen);
    return v;
  }

  Expr* ParseMatch() {
    Advance();
    Expect(Tok::LParen);
    auto* m = New<Match>();
    ListBuilder<ColumnRef*> cols(arena_);
    do cols.Add(ParseColumnRef());
    while (Accept(Tok::Comma));
    m->columns = cols.Done();
    Expect(Tok::RParen);
    ExpectKw(Kw::Against);
    Expect(Tok::LParen);
    m->against = ParseBitOr();
    if (AcceptKw(Kw::In)) {
      if (Is(Tok::Word) && ascii::equalsLower(Peek().text, "boolean")) {
        Advance();
        ExpectKw(Kw::Mode);
        m->modifier = "in boolean mode";
      } else {
        if (!Is(Tok::Word) || !ascii::equalsLower(Peek().text, "natural"))
          Fail(Peek(), "a search modifier");
        Advance();
        ExpectKw(Kw::Language);
        ExpectKw(Kw::Mode);
        m->modifier = "in natural language mode";
        if (IsKw(Kw::With)) {
          Advance();
          ExpectKw(Kw::Query);
          ExpectKw(Kw::Expansion);
          m->modifier = "in natural language mode with query expansion";
        }
      }
    } else if (AcceptKw(Kw::With)) {
      ExpectKw(Kw::Query);
      ExpectKw(Kw::Expansion);
      m->modifier = "with query expansion";
    }
    Expect(Tok::RParen);
    return m;
  }

  // CONVERT(expr, type) | CONVERT(expr USING charset)
  Expr* ParseConvert() {
    Advance();
    Expect(Tok::LParen);
    Expr* expr = ParseExpr();
    if (AcceptKw(Kw::Using)) {
      auto* c = New<ConvertUsing>();
      c->expr = expr;
      c->charset = ParseCharsetName();
      Expect(Tok::RParen);
      return c;
    }
    Expect(Tok::Comma);
    auto* c = New<Convert>();
    c->expr = expr;
    c->type = ParseConvertType();
    Expect(Tok::RParen);
    return c;
  }

  Expr* ParseCast() {
    Advance();
    Expect(Tok::LParen);
    auto* c = New<Convert>();
    c->is_cast = true;
    c->expr = ParseExpr();
    ExpectKw(Kw::As);
    c->type = ParseConvertType();
    Expect(Tok::RParen);
    return c;
  }

  Ident ParseCharsetName() {
    if (Is(Tok::String) || Is(Tok::Word) || Is(Tok::QuotedIdent)) {
      if (Is(Tok::Word) && IsReserved(Peek().kw) && Peek().kw != Kw::Binary) {
        Fail(Peek(), "a character set name");
      }
      return Advance().text;
    }
    Fail(Peek(), "a character set name");
  }

  ConvertType ParseConvertType() {
    ConvertType type;
    if (!Is(Tok::Word)) Fail(Peek(), "a type");
    type.name = FindWord(Peek().text, kConvertTypes);
    if (type.name.empty()) {
      if (IsKw(Kw::Character))
        type.name = "char";  // CHARACTER is CHAR
      else
        Fail(Peek(), "a type");
    }
    Advance();
    if ((type.name == "signed" || type.name == "unsigned") && Is(Tok::Word) &&
        (ascii::equalsLower(Peek().text, "integer") || ascii::equalsLower(Peek().text, "int"))) {
      Advance();
    }
    if (Accept(Tok::LParen)) {
      type.length = Expect(Tok::Int).text;
      if (Accept(Tok::Comma)) type.scale = Expect(Tok::Int).text;
      Expect(Tok::RParen);
    }
    if (IsKw(Kw::Character) && IsKw(Kw::Set, 1)) {
      Advance();
      Advance();
      type.charset = ParseCharsetName();
    } else if (AcceptKw(Kw::Charset)) {
      type.charset = ParseCharsetName();
    }
    return type;
  }

  Expr* ParseExtract() {
    Advance();
    Expect(Tok::LParen);
    auto* e = New<Extract>();
    e->unit = ParseIntervalUnit();
    ExpectKw(Kw::From);
    e->expr = ParseExpr();
    Expect(Tok::RParen);
    return e;
  }

  Expr* ParseGroupConcat() {
    Advance();
    Expect(Tok::LParen);
    auto* g = New<GroupConcat>();
    g->distinct = AcceptKw(Kw::Distinct);
    g->exprs = ParseExprList();
    g->order_by = ParseOptionalOrderBy();
    if (AcceptKw(Kw::Separator)) {
      if (!Is(Tok::String)) Fail(Peek(), "a string");
      g->has_separator = true;
      g->separator = Advance().text;
    }
    Expect(Tok::RParen);
    return g;
  }

  // SUBSTRING(str, pos[, len]) or SUBSTRING(str FROM pos [FOR len]); both
  // arrive as the plain call substring(str, pos[, len]).
  Expr* ParseSubstring() {
    auto* f = New<FuncCall>();
    f->name = Advance().text;
    Expect(Tok::LParen);
    ListBuilder<SelectItem*> args(arena_);
    auto add = [&](Expr* e) {
      auto* arg = New<AliasedItem>();
      arg->expr = e;
      args.Add(arg);
    };
    add(ParseExpr());
    if (AcceptKw(Kw::From)) {
      add(ParseExpr());
      if (AcceptKw(Kw::For)) add(ParseExpr());
    } else {
      while (Accept(Tok::Comma)) add(ParseExpr());
    }
    Expect(Tok::RParen);
    f->args = args.Done();
    return f;
  }

  Tree& tree_;
  Arena& arena_;
  TokenList tok_;
  std::uint32_t pos_ = 0;
  int depth_ = 0;
  unsigned placeholders_ = 0;
};

}  // namespace

Error Parse(std::string_view sql, Tree& tree) {
  tree.Reset();
  if (sql.size() >= 0xFFFFFFF0u) return Error("syntax error at position 1: statement too long");
  // The copy ends in a NUL for the lexer (see Tokenize).
  char* copy = static_cast<char*>(tree.arena.Allocate(sql.size() + 1, 1));
  if (!sql.empty()) std::memcpy(copy, sql.data(), sql.size());
  copy[sql.size()] = '\0';
  tree.source = {copy, sql.size()};
  TokenList tokens;
  std::string message;
  if (!Tokenize(tree.source, tree.arena, tokens, message)) return Error(std::move(message));
  try {
    Parser parser(tree, tokens);
    tree.root = parser.ParseTop();
  } catch (SyntaxError& e) {
    tree.root = nullptr;
    return Error(std::move(e.message));
  }
  return {};
}

}  // namespace zelk::sqlparse
