// A map that many threads may read and write at once.
//
// Process-wide caches (entity types, compiled statements, compilers, field
// maps, migrated tables) mostly grow; what a server contradicts (a database
// dropped behind the process's back), and what only a tenant's handles
// used once the last of them is gone, is taken out again. Readers take a shared lock, writers
// an exclusive one; values are returned by copy, so callers never hold a
// reference into the map. Two threads that compute the same new key may both
// store it: the later store wins, which is harmless because both computed the
// same value.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace zelk {

// Gives back the bucket array of an unordered map that erasing has left at
// less than a quarter full: the standard maps keep the buckets of their
// largest size, so a map of the tenants in use would otherwise hold the
// memory of the most it ever held. Cheap on average: each rehash follows at
// least three quarters of the buckets' worth of erasing.
template <class Map>
void shrinkToFit(Map& map) {
  constexpr std::size_t kSmallBuckets = 64;
  if (map.bucket_count() > kSmallBuckets && map.size() * 4 < map.bucket_count()) map.rehash(0);
}

// Threads: every method may run on many threads at once.
template <class Key, class Value, class Hash = std::hash<Key>, class Eq = std::equal_to<>>
class ConcurrentMap {
 public:
  // The value stored under `key`, if any. Accepts any key type that the
  // hash and equality accept without conversion (e.g. string_view for string
  // keys when the hash is transparent).
  template <class K>
  std::optional<Value> Load(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  template <class K>
  bool Contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.find(key) != map_.end();
  }

  // Stores `value` under `key`, replacing any value stored meanwhile.
  void Store(Key key, Value value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }

  // The value already stored under `key`, else `value` once stored: the
  // first store wins, so callers racing on a new key all get the same value.
  Value LoadOrStore(Key key, Value value) {
    std::unique_lock lock(mutex_);
    return map_.try_emplace(std::move(key), std::move(value)).first->second;
  }

  // Stores `value` unless the map already holds `limit` entries; a cache
  // that must not grow without bound keeps what it has then.
  bool StoreBounded(Key key, Value value, std::size_t limit) {
    std::unique_lock lock(mutex_);
    if (map_.size() >= limit && map_.find(key) == map_.end()) return false;
    map_.insert_or_assign(std::move(key), std::move(value));
    return true;
  }

  // Takes `key` out; nothing when it is not there.
  template <class K>
  void Erase(const K& key) {
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
    shrinkToFit(map_);
  }

  // Takes out every entry whose key `drop` holds true for.
  template <class Pred>
  void EraseKeysIf(Pred drop) {
    std::unique_lock lock(mutex_);
    std::erase_if(map_, [&](const auto& entry) { return drop(entry.first); });
    shrinkToFit(map_);
  }

  void Clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
    shrinkToFit(map_);
  }

  std::size_t Size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Value, Hash, Eq> map_;
};

// Transparent string hash, so maps keyed by std::string can be searched with
// a string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace zelk
