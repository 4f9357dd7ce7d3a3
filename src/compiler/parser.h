// Parser of the portable (MySQL-dialect) SQL: one statement per call.
//
//   ast::Tree tree;
//   if (Error err = sqlparse::Parse(sql, tree)) return err;   // syntax error
//   walk(tree.root);
//
// `Parse` never throws for bad input: text it cannot parse gives an Error
// whose message is "syntax error at position N near 'TOKEN'" (N counts bytes
// from 1), "syntax error at position N: unexpected end of statement", or a
// lexical message at the position of the offending literal or comment.
// Nesting deeper than `kMaxDepth` levels is refused the same way instead of
// exhausting the stack. An optional trailing ";" is accepted.
#pragma once

#include <string>
#include <string_view>

#include "compiler/ast.h"
#include "zelk/error.h"

namespace zelk::sqlparse {

inline constexpr int kMaxDepth = 200;

// Parses one statement into `tree` (which is reset first). On success
// `tree.root` is the statement; on error `tree.root` is null.
Error Parse(std::string_view sql, ast::Tree& tree);

// A compact, fully parenthesised rendering of a tree, for tests and
// debugging: (select (items a (as b c)) (from t) (where (= a :v1))).
std::string Dump(const ast::SyntaxNode* node);

}  // namespace zelk::sqlparse
