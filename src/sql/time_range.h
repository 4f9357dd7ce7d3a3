// The time points that every server stores and reads back as the same
// instant: the years 1 to 9999, in UTC. Outside them a server refuses the
// value, or worse, stores something else (MariaDB's zero date for the year
// 10000) or a text that no reader takes back (PostgreSQL's five-digit
// years): the drivers refuse such arguments before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>

#include "zelk/error.h"
#include "zelk/values.h"

namespace zelk::sql::detail {

inline constexpr TimePoint::SysTime kFirstStorableTime = TimePoint::Zero();  // 0001-01-01
inline constexpr TimePoint::SysTime kAfterLastStorableTime =
    std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1};

constexpr bool StorableTime(TimePoint t) noexcept {
  return t.Time() >= kFirstStorableTime && t.Time() < kAfterLastStorableTime;
}

// The refusal of argument `index` (counted from 0), which holds `t`. Out of
// line: the drivers' argument loops stay small.
Error UnstorableTimeArgument(std::size_t index, TimePoint t);

}  // namespace zelk::sql::detail
