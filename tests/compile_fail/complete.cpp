// Must compile: the control case for the failing ones beside it.
#include "zelk/reflect.h"
namespace good {
struct Base {
  int Id = 0;
};
ZELK_RECORD(Base, ZELK_FIELD(Id))
struct Person : Base {
  std::string Name;
  int Age = 0;
};
ZELK_RECORD(Person, ZELK_EMBED(Base), ZELK_FIELD(Name), ZELK_FIELD(Age, "size:3"))
}  // namespace good
