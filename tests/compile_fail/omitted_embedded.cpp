// Must not compile: the embedded record (public base) is not listed.
// expect-error: static assertion failed: ZELK_RECORD\(Person\): list every field and every embedded record \(public base\) exactly once
#include "zelk/reflect.h"
namespace bad {
struct Base {
  int Id = 0;
};
ZELK_RECORD(Base, ZELK_FIELD(Id))
struct Person : Base {
  std::string Name;
};
ZELK_RECORD(Person, ZELK_FIELD(Name))
}  // namespace bad
