// Names a compile looked up in the dictionaries and did not find, counted per
// thread. A compiler that knows only part of its database's catalogue (the
// tables a migration made) tells from this count whether a statement needed
// the rest.
#pragma once

#include <cstdint>

namespace zelk::dialect {

inline thread_local std::uint64_t unresolvedNames = 0;

}  // namespace zelk::dialect
