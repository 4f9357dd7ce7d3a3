// What the tenant examples of the guides use without declaring it: the
// README's record types and an open server handle.
#pragma once

#include <zelk/dbcontext.h>
#include <zelk/entities.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace shop {

struct Audit {
  zelk::TimePoint CreatedOn;
  std::optional<std::string> CreatedBy;
};
ZELK_RECORD(Audit, ZELK_FIELD(CreatedOn, "idx"), ZELK_FIELD(CreatedBy, "nvarchar(50)"))

struct Customers : Audit {
  long long Id = 0;
  std::string Email;
  std::string Name;
};
ZELK_RECORD(Customers, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Email, "nvarchar(200);unique"),
            ZELK_FIELD(Name, "nvarchar(100)"), ZELK_EMBED(Audit))

}  // namespace shop

inline std::shared_ptr<zelk::ZELK> server;
inline std::shared_ptr<zelk::ZELKTenant> tenant;
inline int fail(const zelk::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
