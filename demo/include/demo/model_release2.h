// The demo model one release later: Departments has a budget. The fleet
// program and its benchmark migrate tenants from the first release to this
// one; registered after the first release, it takes the place of its
// Departments (the same table name).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/model.h"
#include "zelk/reflect.h"

namespace demo::release2 {

struct Departments {
  std::vector<std::shared_ptr<demo::Employees>> Emps;
  long long Id = 0;
  std::string Code;
  std::string Name;
  std::optional<long long> ManagerId;
  std::optional<long long> ParentId;
  zelk::TimePoint CreatedOn;
  std::string CreatedBy;
  std::optional<zelk::TimePoint> UpdatedOn;
  std::optional<std::string> UpdatedBy;
  std::optional<std::string> Description;
  std::optional<double> Budget;
};
ZELK_RECORD(Departments, ZELK_FIELD(Emps, "fk:DepartmentId"), ZELK_FIELD(Id, "pk;df:auto"),
            ZELK_FIELD(Code, "nvarchar(50);unique"), ZELK_FIELD(Name, "nvarchar(50);idx"),
            ZELK_FIELD(ManagerId, "fk(Employees.EmployeeId)"),
            ZELK_FIELD(ParentId, "fk(Departments.DepartmentId)"),
            ZELK_FIELD(CreatedOn, "df:now();idx"), ZELK_FIELD(CreatedBy, "nvarchar(50);idx"),
            ZELK_FIELD(UpdatedOn, "idx"), ZELK_FIELD(UpdatedBy, "nvarchar(50);idx"),
            ZELK_FIELD(Description), ZELK_FIELD(Budget))

}  // namespace demo::release2
