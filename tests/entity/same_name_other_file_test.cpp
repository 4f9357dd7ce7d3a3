// The second record type called Item of same_name_test.cpp: same printed
// name and namespace path ("{anonymous}::Item"), another layout.
#include <string>

#include "zelk/reflect.h"

namespace sametest {

namespace {

struct Item {
  std::string Code;
  double Price = 0;
  long long Id = 0;
};
ZELK_RECORD(Item, ZELK_FIELD(Code, "nvarchar(20)"), ZELK_FIELD(Price), ZELK_FIELD(Id, "pk;auto"))

}  // namespace

zelk::TypeInfo OtherFileItem() {
  return zelk::TypeOf<Item>();
}

// Writes "A-1" / 2.5 / 7 into a record of this file's Item and returns it,
// so that the other file can read it through the entity type's offsets.
void* NewOtherFileItem() {
  return new Item{"A-1", 2.5, 7};
}
void DeleteOtherFileItem(void* item) {
  delete static_cast<Item*>(item);
}

}  // namespace sametest
