// What the fleet examples of the guides use without declaring it: server
// handles made earlier and a progress display.
#pragma once

#include <zelk/dbcontext.h>
#include <zelk/fleet.h>

#include <memory>

inline std::shared_ptr<zelk::ZELK> control, pg1, my1;
inline void show(const zelk::MigrateProgress&) {}
inline std::shared_ptr<zelk::Fleet> fleet;
inline int report(const zelk::Error&) {
  return 1;
}
