// The statement caches of the compiler: compiled texts kept by the text they
// were asked for with, in a bounded, append-only map that many threads read
// and write at once.
//
// A full compile asks two caches (the compiler's own memo and the
// process-wide `cacheSqlParse`) about the same text and then stores into
// both, so the text's hash is computed once by the caller and handed to each
// call. Entries (key and value together) are laid out one after the other in
// large blocks, which are given back all at once by `Clear` or the
// destructor: a store allocates nothing most of the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

class StatementCache {
 public:
  // A cache of at most `limit` entries; once full it keeps what it has.
  explicit StatementCache(std::size_t limit) noexcept : limit_(limit) {}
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
  // same statement always compiles to the same text). Returns false,
  // storing nothing, when the cache is full and the key is new.
  bool Store(char tag, std::string_view key, std::uint64_t hash, std::string_view value);

  void Clear();
  std::size_t Size() const;
  std::size_t Limit() const noexcept { return limit_; }

 private:
  struct Entry;
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;  // null: an empty slot
  };

  const Slot* find(char tag, std::string_view key, std::uint64_t hash) const noexcept;
  void grow();
  char* allocate(std::size_t size);

  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;  // open addressing; a power of two, at most half full
  std::size_t size_ = 0;
  const std::size_t limit_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // where the entries live
  char* free_ = nullptr;                         // the unused rest of the last block
  char* end_ = nullptr;
};

}  // namespace zelk
