// Must not compile: `Age` is not listed.
#include "zelk/reflect.h"
namespace bad {
struct Person {
  std::string Name;
  int Age = 0;
};
ZELK_RECORD(Person, ZELK_FIELD(Name))
}  // namespace bad
