// The statement caches of the compiler: compiled texts kept by the text they
// were asked for with, in a bounded map that many threads read and write at
// once.
//
// A full compile asks two caches (the compiler's own memo and the
// process-wide `cacheSqlParse`) about the same text and then stores into
// both, so the text's hash is computed once by the caller and handed to each
// call. Entries (key and value together) are laid out one after the other in
// blocks, which are given back all at once: a store allocates nothing most of
// the time. The first block is small and each next one twice the last, up to
// 64 KiB, so that a cache of a few statements costs little.
//
// The bound is kept by generations: stores go into the current generation;
// when it is full, the older one is dropped and the current one becomes the
// older. So the most recent stores are always found again, however many
// distinct texts came before them (a flood of distinct texts, such as
// literals spliced into filters, cannot make the cache forget everything
// compiled afterwards).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// A reader-writer lock for critical sections of a few dozen instructions:
// when nobody writes, a reader takes and gives it back with one atomic
// operation each (a general-purpose lock costs several times that). A
// thread that has to wait spins briefly, then yields its processor. A
// waiting writer keeps new readers out, so writers are not starved.
// Threads: made to be shared; every method may run on many threads at once.
class ShortRwLock {
 public:
  void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriterBits) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                               std::memory_order_relaxed)) {
      return;
    }
    lockSharedSlow();
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    std::uint32_t idle = 0;
    if (state_.compare_exchange_strong(idle, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lockSlow();
  }
  // Keeps the mark of another writer that waits meanwhile.
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;         // held by a writer
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;  // a writer waits
  static constexpr std::uint32_t kWriterBits = kWriter | kWriterWaiting;

  void lockSharedSlow() noexcept;
  void lockSlow() noexcept;

  std::atomic<std::uint32_t> state_{0};  // the writer bits and the count of readers
};

// Threads: every method may run on many threads at once.
class StatementCache {
 public:
  // A cache of at most `limit` entries (at least two): two generations of
  // half as many each. A generation's table grows as it fills, from 16
  // slots; a `presized` one is made for the whole generation at its first
  // store (16 bytes a slot, two slots an entry), so that no store pays for
  // a growth: for a cache that will fill, such as the one process-wide
  // cache, not for the many small ones.
  explicit StatementCache(std::size_t limit, bool presized = false) noexcept
      : limit_(limit),
        generationLimit_(limit / 2 > 0 ? limit / 2 : 1),
        firstSlots_(presized ? std::bit_ceil(2 * generationLimit_) : 16) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The hash that `Load` and `Store` take for a key text.
  static std::uint64_t Hash(std::string_view text) noexcept;

  // Keys are a one-character tag (which keeps apart the texts of different
  // dialects in one cache) and a text whose `Hash` is `hash`. Copies the
  // value into `value` and returns true when the key is stored.
  bool Load(char tag, std::string_view key, std::uint64_t hash, std::string& value) const;
  std::optional<std::string> Load(char tag, std::string_view key) const;

  // Stores `value` under the key. A key stored before keeps its value (the
  // same statement always compiles to the same text). When the current
  // generation is full, the older one is dropped to make room.
  void Store(char tag, std::string_view key, std::uint64_t hash, std::string_view value);

  void Clear();
  std::size_t Size() const;
  // The bytes of the blocks that hold the entries (slots not counted).
  std::size_t BlockBytes() const;
  std::size_t Limit() const noexcept { return limit_; }

 private:
  struct Entry;
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;  // null: an empty slot
  };

  // One generation: an open-addressing table over entries kept in blocks.
  struct Generation {
    std::vector<Slot> slots;  // a power of two, at most half full
    std::size_t size = 0;
    std::vector<std::unique_ptr<char[]>> blocks;  // where the entries live
    char* free = nullptr;                         // the unused rest of the last block
    char* end = nullptr;
    std::size_t lastBlockSize = 0;  // of the last block entries were carved from
    std::size_t blockBytes = 0;     // of all blocks

    const Slot* find(char tag, std::string_view key, std::uint64_t hash) const noexcept;
    // Doubles the table, or makes it of `first` slots while it has none.
    void grow(std::size_t first);
    char* allocate(std::size_t size);
    void clear() noexcept;
  };

  Generation& current() noexcept { return generations_[current_]; }
  Generation& older() noexcept { return generations_[current_ ^ 1]; }
  const Generation& current() const noexcept { return generations_[current_]; }
  const Generation& older() const noexcept { return generations_[current_ ^ 1]; }

  mutable ShortRwLock lock_;
  Generation generations_[2];
  unsigned current_ = 0;
  const std::size_t limit_;
  const std::size_t generationLimit_;
  const std::size_t firstSlots_;  // of a generation's table when it is made
};

}  // namespace zelk
