#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "compiler/text_hash.h"
#include "zelk/compiler_cache.h"

namespace zelk {

namespace {

// Entries are carved out of blocks of this size; a larger one gets a block
// of its own.
constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

// One stored key and value, followed by the key's characters and then the
// value's (none when the value is the key itself, as in the process-wide
// cache, which keeps compiled texts under themselves).
struct StatementCache::Entry {
  std::uint32_t keySize;
  std::uint32_t valueSize;
  char tag;
  bool valueIsKey;

  const char* keyData() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key() const noexcept { return {keyData(), keySize}; }
  std::string_view value() const noexcept {
    return valueIsKey ? key() : std::string_view(keyData() + keySize, valueSize);
  }

  static std::size_t SizeFor(std::string_view key, std::string_view value, bool same) noexcept {
    return sizeof(Entry) + key.size() + (same ? 0 : value.size());
  }

  // Fills `at`, which holds SizeFor(key, value, same) bytes; `same` tells
  // that the value is the key.
  static Entry* Make(char* at, char tag, std::string_view key, std::string_view value,
                     bool same) noexcept {
    static_assert(std::is_trivially_destructible_v<Entry>,
                  "entries are given back with their blocks, never one by one");
    auto* e = new (at) Entry{static_cast<std::uint32_t>(key.size()),
                             static_cast<std::uint32_t>(value.size()), tag, same};
    char* text = reinterpret_cast<char*>(e + 1);
    std::memcpy(text, key.data(), key.size());
    if (!e->valueIsKey) std::memcpy(text + key.size(), value.data(), value.size());
    return e;
  }
};

StatementCache::~StatementCache() = default;

std::uint64_t StatementCache::Hash(std::string_view text) noexcept {
  return hashText(text);
}

// The slot holding the key, or the empty slot where it would go; null while
// the table has no slots.
const StatementCache::Slot* StatementCache::find(char tag, std::string_view key,
                                                 std::uint64_t hash) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.entry) return &s;
    if (s.hash == hash && s.entry->tag == tag && s.entry->key() == key) return &s;
  }
}

bool StatementCache::Load(char tag, std::string_view key, std::uint64_t hash,
                          std::string& value) const {
  std::shared_lock lock(mutex_);
  const Slot* s = find(tag, key, hash);
  if (!s || !s->entry) return false;
  value.assign(s->entry->value());
  return true;
}

std::optional<std::string> StatementCache::Load(char tag, std::string_view key) const {
  std::string value;
  if (!Load(tag, key, Hash(key), value)) return std::nullopt;
  return value;
}

bool StatementCache::Store(char tag, std::string_view key, std::uint64_t hash,
                           std::string_view value) {
  std::unique_lock lock(mutex_);
  auto* s = const_cast<Slot*>(find(tag, key, hash));
  if (s && s->entry) return true;
  if (size_ >= limit_) return false;
  if ((size_ + 1) * 2 > slots_.size()) {
    grow();
    s = const_cast<Slot*>(find(tag, key, hash));
  }
  const bool same = key == value;
  char* at = allocate(Entry::SizeFor(key, value, same));
  *s = Slot{hash, Entry::Make(at, tag, key, value, same)};
  ++size_;
  return true;
}

// Doubles the table (to 16 slots at first) and places every entry again.
void StatementCache::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.entry) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].entry) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

char* StatementCache::allocate(std::size_t size) {
  size = (size + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
  if (size > std::size_t(end_ - free_)) {
    if (size > kBlockSize / 4) {
      // A large entry takes a block of its own; the current one goes on.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    free_ = blocks_.back().get();
    end_ = free_ + kBlockSize;
  }
  char* at = free_;
  free_ += size;
  return at;
}

void StatementCache::Clear() {
  std::unique_lock lock(mutex_);
  slots_.clear();
  size_ = 0;
  blocks_.clear();
  free_ = end_ = nullptr;
}

std::size_t StatementCache::Size() const {
  std::shared_lock lock(mutex_);
  return size_;
}

}  // namespace zelk
