// A bounded per-connection cache of prepared statements keyed by SQL text,
// least recently used dropped first. Not thread-safe: a connection is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelk::sql::detail {

template <class Handle>
class StmtCache {
 public:
  explicit StmtCache(std::size_t capacity) : capacity_(capacity) {}

  // The handle prepared for `sql`, or nullptr; a hit becomes most recent.
  Handle* Find(std::string_view sql) {
    // The statement run last is the one most often run again, and is first
    // already: one comparison instead of hashing the whole text.
    if (!order_.empty() && order_.front().first == sql) return &order_.front().second;
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Adds a handle for `sql` (not present). When full, the least recently used
  // entry is removed first and handed to `drop`.
  template <class Drop>
  Handle& Add(std::string_view sql, Handle h, Drop&& drop) {
    if (order_.size() >= capacity_ && !order_.empty()) {
      auto& last = order_.back();
      index_.erase(std::string_view(last.first));
      drop(last.second);
      order_.pop_back();
    }
    order_.emplace_front(std::string(sql), std::move(h));
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    return order_.front().second;
  }

  // Removes the entry for `sql`, handing its handle to `drop`.
  template <class Drop>
  void Remove(std::string_view sql, Drop&& drop) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    drop(node->second);
    order_.erase(node);
  }

  template <class Drop>
  void Clear(Drop&& drop) {
    for (auto& e : order_) drop(e.second);
    index_.clear();
    order_.clear();
  }

  std::size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, Handle>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace zelk::sql::detail
