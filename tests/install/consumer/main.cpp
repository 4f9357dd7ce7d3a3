#include <zelk/dbcontext.h>
#include <zelk/entities.h>

#include <cstdio>

namespace shop {
struct Customers {
  long long Id = 0;
  std::string Email;
};
ZELK_RECORD(Customers, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Email, "nvarchar(200);unique"))
}  // namespace shop

int main() {
  if (zelk::Error err = zelk::AddEntities(shop::Customers{})) {
    std::puts(err.Message().c_str());
    return 1;
  }
  auto handle = zelk::NewZELK(
      {.Driver = "postgres", .Host = "127.0.0.1", .Port = 5432, .User = "u", .Password = "p"});
  std::printf("%zu %s\n", zelk::_entities.entitiesTypes.size(), handle->Ping().Message().c_str());
  return 0;
}
