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

std::string_view KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Select:
      return "Select";
    case Kind::Union:
      return "Union";
    case Kind::ParenSelect:
      return "ParenSelect";
    case Kind::Insert:
      return "Insert";
    case Kind::Update:
      return "Update";
    case Kind::Delete:
      return "Delete";
    case Kind::DbDdl:
      return "DbDdl";
    case Kind::Ddl:
      return "Ddl";
    case Kind::Set:
      return "Set";
    case Kind::Show:
      return "Show";
    case Kind::Use:
      return "Use";
    case Kind::Begin:
      return "Begin";
    case Kind::Commit:
      return "Commit";
    case Kind::Rollback:
      return "Rollback";
    case Kind::Explain:
      return "Explain";
    case Kind::OtherAdmin:
      return "OtherAdmin";
    case Kind::StarItem:
      return "StarItem";
    case Kind::AliasedItem:
      return "AliasedItem";
    case Kind::TableName:
      return "TableName";
    case Kind::AliasedTable:
      return "AliasedTable";
    case Kind::Join:
      return "Join";
    case Kind::ParenTables:
      return "ParenTables";
    case Kind::Literal:
      return "Literal";
    case Kind::BoolLiteral:
      return "BoolLiteral";
    case Kind::NullLiteral:
      return "NullLiteral";
    case Kind::ColumnRef:
      return "ColumnRef";
    case Kind::Comparison:
      return "Comparison";
    case Kind::And:
      return "And";
    case Kind::Or:
      return "Or";
    case Kind::Xor:
      return "Xor";
    case Kind::Not:
      return "Not";
    case Kind::Paren:
      return "Paren";
    case Kind::Binary:
      return "Binary";
    case Kind::Unary:
      return "Unary";
    case Kind::Is:
      return "Is";
    case Kind::Between:
      return "Between";
    case Kind::Tuple:
      return "Tuple";
    case Kind::FuncCall:
      return "FuncCall";
    case Kind::Case:
      return "Case";
    case Kind::Subquery:
      return "Subquery";
    case Kind::Exists:
      return "Exists";
    case Kind::Interval:
      return "Interval";
    case Kind::Collate:
      return "Collate";
    case Kind::Convert:
      return "Convert";
    case Kind::ConvertUsing:
      return "ConvertUsing";
    case Kind::GroupConcat:
      return "GroupConcat";
    case Kind::Match:
      return "Match";
    case Kind::Default:
      return "Default";
    case Kind::ValuesFunc:
      return "ValuesFunc";
    case Kind::Extract:
      return "Extract";
  }
  return "Unknown";
}

}  // namespace zelk::ast
