#include "compiler/ast.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace zelk::ast {

void* Arena::Grow(std::size_t size, std::size_t align) {
  // Each block starts with its header; the payload follows, aligned.
  std::size_t need = sizeof(Block) + size + align;
  Block* block;
  if (spare_ && spare_->size >= need) {
    block = spare_;
    spare_ = nullptr;
  } else {
    std::size_t block_size = next_block_size_ > need ? next_block_size_ : need;
    block = static_cast<Block*>(std::malloc(block_size));
    if (!block) throw std::bad_alloc();
    block->size = block_size;
    if (next_block_size_ < (std::size_t(1) << 20)) next_block_size_ *= 2;
  }
  block->next = blocks_;
  blocks_ = block;
  cur_ = reinterpret_cast<char*>(block + 1);
  end_ = reinterpret_cast<char*>(block) + block->size;
  return Allocate(size, align);
}

void Arena::FreeBlocks() noexcept {
  while (blocks_) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

void Arena::Reset() noexcept {
  // Keep the largest block (the spare or one in use) and free the rest.
  while (blocks_) {
    Block* block = blocks_;
    blocks_ = block->next;
    if (!spare_ || block->size > spare_->size) std::swap(spare_, block);
    std::free(block);  // the smaller of the two; may be null
  }
  cur_ = inline_;
  end_ = inline_ + sizeof(inline_);
}

std::string_view KindName(SyntaxKind kind) noexcept {
  switch (kind) {
    case SyntaxKind::Select:
      return "Select";
    case SyntaxKind::Union:
      return "Union";
    case SyntaxKind::ParenSelect:
      return "ParenSelect";
    case SyntaxKind::With:
      return "With";
    case SyntaxKind::Insert:
      return "Insert";
    case SyntaxKind::Update:
      return "Update";
    case SyntaxKind::Delete:
      return "Delete";
    case SyntaxKind::DbDdl:
      return "DbDdl";
    case SyntaxKind::Ddl:
      return "Ddl";
    case SyntaxKind::Set:
      return "Set";
    case SyntaxKind::Show:
      return "Show";
    case SyntaxKind::Use:
      return "Use";
    case SyntaxKind::Begin:
      return "Begin";
    case SyntaxKind::Commit:
      return "Commit";
    case SyntaxKind::Rollback:
      return "Rollback";
    case SyntaxKind::Explain:
      return "Explain";
    case SyntaxKind::OtherAdmin:
      return "OtherAdmin";
    case SyntaxKind::StarItem:
      return "StarItem";
    case SyntaxKind::AliasedItem:
      return "AliasedItem";
    case SyntaxKind::TableName:
      return "TableName";
    case SyntaxKind::AliasedTable:
      return "AliasedTable";
    case SyntaxKind::Join:
      return "Join";
    case SyntaxKind::ParenTables:
      return "ParenTables";
    case SyntaxKind::Literal:
      return "Literal";
    case SyntaxKind::BoolLiteral:
      return "BoolLiteral";
    case SyntaxKind::NullLiteral:
      return "NullLiteral";
    case SyntaxKind::ColumnRef:
      return "ColumnRef";
    case SyntaxKind::Comparison:
      return "Comparison";
    case SyntaxKind::And:
      return "And";
    case SyntaxKind::Or:
      return "Or";
    case SyntaxKind::Xor:
      return "Xor";
    case SyntaxKind::Not:
      return "Not";
    case SyntaxKind::Paren:
      return "Paren";
    case SyntaxKind::Binary:
      return "Binary";
    case SyntaxKind::Unary:
      return "Unary";
    case SyntaxKind::Is:
      return "Is";
    case SyntaxKind::Between:
      return "Between";
    case SyntaxKind::Tuple:
      return "Tuple";
    case SyntaxKind::FuncCall:
      return "FuncCall";
    case SyntaxKind::Case:
      return "Case";
    case SyntaxKind::Subquery:
      return "Subquery";
    case SyntaxKind::Exists:
      return "Exists";
    case SyntaxKind::Interval:
      return "Interval";
    case SyntaxKind::Collate:
      return "Collate";
    case SyntaxKind::Convert:
      return "Convert";
    case SyntaxKind::ConvertUsing:
      return "ConvertUsing";
    case SyntaxKind::GroupConcat:
      return "GroupConcat";
    case SyntaxKind::Match:
      return "Match";
    case SyntaxKind::Default:
      return "Default";
    case SyntaxKind::ValuesFunc:
      return "ValuesFunc";
    case SyntaxKind::Extract:
      return "Extract";
  }
  return "Unknown";
}

}  // namespace zelk::ast
