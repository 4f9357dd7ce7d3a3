// Must not compile: `Age` is not listed.
// expect-error: static assertion failed: ZELK_RECORD\(Person\): list every field and every embedded record \(public base\) exactly once
#include "zelk/reflect.h"
namespace bad {
struct Person {
  std::string Name;
  int Age = 0;
};
ZELK_RECORD(Person, ZELK_FIELD(Name))
}  // namespace bad
