// Must not compile: `Name` is listed twice (and `Age` left out).
// expect-error: static assertion failed: ZELK_RECORD\(Person\): a field is listed twice
#include "zelk/reflect.h"
namespace bad {
struct Person {
  std::string Name;
  int Age = 0;
};
ZELK_RECORD(Person, ZELK_FIELD(Name), ZELK_FIELD(Name))
}  // namespace bad
