// Must not compile: the embedded record is listed twice.
// expect-error: static assertion failed: ZELK_RECORD\(Person\): an embedded record is listed twice
#include "zelk/reflect.h"
namespace bad {
struct Base {
  int Id = 0;
};
ZELK_RECORD(Base, ZELK_FIELD(Id))
struct Person : Base {
  std::string Name;
};
ZELK_RECORD(Person, ZELK_EMBED(Base), ZELK_EMBED(Base), ZELK_FIELD(Name))
}  // namespace bad
