// A class's own allocation that keeps one freed block per thread for the
// next object of the class. A query makes a few objects that live exactly
// as long as it does (its rows, its cursor); the next query of the thread
// takes the block back instead of going through malloc and free.
//
//   class PgRows final : public DriverRows, public RecycledBlock<PgRows> { ... };
//
// Objects may be made on one thread and deleted on another: each thread
// keeps what it deletes. A block kept when the thread ends is freed then; an
// object deleted by a thread after that (in a later thread-local object's
// destructor) goes back to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace zelk::sql::detail {

template <class T>
class RecycledBlock {
 public:
  static void* operator new(std::size_t size) {
    Slot& s = slot();
    if (size == sizeof(T) && s.block != nullptr) return std::exchange(s.block, nullptr);
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    Slot& s = slot();
    if (size == sizeof(T) && s.block == nullptr && s.live) {
      s.block = p;
      return;
    }
    ::operator delete(p, size);
  }

 private:
  struct Slot {
    void* block = nullptr;
    bool live = true;  // false once the thread's slot is gone
    ~Slot() {
      ::operator delete(block, sizeof(T));
      block = nullptr;
      live = false;
    }
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
};

}  // namespace zelk::sql::detail
