#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include "compiler/text_hash.h"
#include "zelk/compiler_cache.h"

namespace zelk {

namespace {

// Entries are carved out of blocks that start small and double up to
// kBlockSize: most caches (one per tenant compiler) hold a handful of
// statements, and a block of the full size for each would be most of a
// tenant's memory. An entry larger than a quarter of kBlockSize gets a
// block of its own.
constexpr std::size_t kFirstBlockSize = 1024;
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

// ---------------------------------------------------------------------------
// ShortRwLock

namespace {

// Spins a few rounds while the holder is likely still running on another
// processor, then gives the processor up between tries.
class Backoff {
 public:
  void pause() noexcept {
    if (rounds_ < kSpinRounds) {
      ++rounds_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    std::this_thread::yield();
  }

 private:
  static constexpr int kSpinRounds = 64;
  int rounds_ = 0;
};

}  // namespace

void ShortRwLock::lockSharedSlow() noexcept {
  for (Backoff backoff;; backoff.pause()) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriterBits) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                               std::memory_order_relaxed)) {
      return;
    }
  }
}

void ShortRwLock::lockSlow() noexcept {
  for (Backoff backoff;; backoff.pause()) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & ~kWriterWaiting) == 0) {
      // Nobody holds it: take it (and clear the waiting mark, which any other
      // waiting writer sets again on its next try).
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    } else if ((s & kWriterWaiting) == 0) {
      state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);  // keeps new readers out
    }
  }
}

// ---------------------------------------------------------------------------
// StatementCache

StatementCache::~StatementCache() = default;

std::uint64_t StatementCache::Hash(std::string_view text) noexcept {
  return hashText(text);
}

// The slot holding the key, or the empty slot where it would go; null while
// the table has no slots.
const StatementCache::Slot* StatementCache::Generation::find(char tag, std::string_view key,
                                                             std::uint64_t hash) const noexcept {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots[i];
    if (!s.entry) return &s;
    if (s.hash == hash && s.entry->tag == tag && s.entry->key() == key) return &s;
  }
}

bool StatementCache::Load(char tag, std::string_view key, std::uint64_t hash,
                          std::string& value) const {
  std::shared_lock lock(lock_);
  const Slot* s = current().find(tag, key, hash);
  if (!s || !s->entry) {
    if (older().size == 0) return false;
    s = older().find(tag, key, hash);
    if (!s || !s->entry) return false;
  }
  value.assign(s->entry->value());
  return true;
}

std::optional<std::string> StatementCache::Load(char tag, std::string_view key) const {
  std::string value;
  if (!Load(tag, key, Hash(key), value)) return std::nullopt;
  return value;
}

void StatementCache::Store(char tag, std::string_view key, std::uint64_t hash,
                           std::string_view value) {
  std::unique_lock lock(lock_);
  auto* s = const_cast<Slot*>(current().find(tag, key, hash));
  if (s && s->entry) return;
  if (older().size != 0) {
    const Slot* old = older().find(tag, key, hash);
    if (old && old->entry) return;
  }
  if (current().size >= generationLimit_) {
    // The older generation goes; the full one becomes the older.
    older().clear();
    current_ ^= 1;
    s = nullptr;
  }
  Generation& g = current();
  if (!s || (g.size + 1) * 2 > g.slots.size()) {
    g.grow(firstSlots_);
    s = const_cast<Slot*>(g.find(tag, key, hash));
  }
  // (The process-wide cache stores a text under itself: the same view.)
  const bool same = key.size() == value.size() && (key.data() == value.data() || key == value);
  char* at = g.allocate(Entry::SizeFor(key, value, same));
  *s = Slot{hash, Entry::Make(at, tag, key, value, same)};
  ++g.size;
}

// Doubles the table (to `first` slots at first) and places every entry
// again.
void StatementCache::Generation::grow(std::size_t first) {
  std::vector<Slot> old(slots.empty() ? first : slots.size() * 2);
  old.swap(slots);
  const std::size_t mask = slots.size() - 1;
  for (const Slot& s : old) {
    if (!s.entry) continue;
    std::size_t i = s.hash & mask;
    while (slots[i].entry) i = (i + 1) & mask;
    slots[i] = s;
  }
}

char* StatementCache::Generation::allocate(std::size_t bytes) {
  bytes = (bytes + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
  if (bytes > std::size_t(end - free)) {
    if (bytes > kBlockSize / 4) {
      // A large entry takes a block of its own; the current one goes on.
      blocks.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      blockBytes += bytes;
      return blocks.back().get();
    }
    const std::size_t size =
        std::max(bytes, std::clamp(lastBlockSize * 2, kFirstBlockSize, kBlockSize));
    blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    lastBlockSize = size;
    blockBytes += size;
    free = blocks.back().get();
    end = free + size;
  }
  char* at = free;
  free += bytes;
  return at;
}

void StatementCache::Generation::clear() noexcept {
  slots.clear();
  size = 0;
  blocks.clear();
  lastBlockSize = 0;
  blockBytes = 0;
  free = end = nullptr;
}

void StatementCache::Clear() {
  std::unique_lock lock(lock_);
  generations_[0].clear();
  generations_[1].clear();
}

std::size_t StatementCache::BlockBytes() const {
  std::shared_lock lock(lock_);
  std::size_t bytes = 0;
  for (const Generation& g : generations_) bytes += g.blockBytes;
  return bytes;
}

std::size_t StatementCache::Size() const {
  std::shared_lock lock(lock_);
  return generations_[0].size + generations_[1].size;
}

}  // namespace zelk
