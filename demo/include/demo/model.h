// The demo model: the benchmark's personnel records. Its record types are
// also the reference examples of the `db` tag grammar; the programs, the
// benchmarks and the tests share them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/reflect.h"

namespace demo {

struct Employees;

struct BaseInfo {
  zelk::TimePoint CreatedOn;
  std::string CreatedBy;
  std::optional<zelk::TimePoint> UpdatedOn;
  std::optional<std::string> UpdatedBy;
  std::optional<std::string> Description;
};
ZELK_RECORD(BaseInfo, ZELK_FIELD(CreatedOn, "df:now();idx"),
            ZELK_FIELD(CreatedBy, "nvarchar(50);idx"), ZELK_FIELD(UpdatedOn, "idx"),
            ZELK_FIELD(UpdatedBy, "nvarchar(50);idx"), ZELK_FIELD(Description))

struct Persons {
  std::string FirstName;
  std::string LastName;
  bool Gender = false;
  zelk::TimePoint BirthDate;
  std::string Address;
  std::string Phone;
  std::string Email;
};
ZELK_RECORD(Persons, ZELK_FIELD(FirstName, "nvarchar(50);idx"),
            ZELK_FIELD(LastName, "nvarchar(50);idx"), ZELK_FIELD(Gender), ZELK_FIELD(BirthDate),
            ZELK_FIELD(Address, "nvarchar(200)"), ZELK_FIELD(Phone, "nvarchar(50)"),
            ZELK_FIELD(Email, "nvarchar(50)"))

struct WorkingDays {
  long long Id = 0;
  std::string Day;
  zelk::TimePoint StartTime{};
  zelk::TimePoint EndTime{};
  long long EmployeeId = 0;
};
ZELK_RECORD(WorkingDays, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Day, "nvarchar(50)"),
            ZELK_FIELD(StartTime), ZELK_FIELD(EndTime),
            ZELK_FIELD(EmployeeId, "foreignkey(Employees.EmployeeId)"))

struct Employees : BaseInfo, Persons {
  long long EmployeeId = 0;
  std::string Code;
  std::string Title;
  float BasicSalary = 0;
  std::optional<long long> DepartmentId;
  std::vector<demo::WorkingDays> WorkingDays;
  std::optional<std::string> UserId;
};
// The embedded records are listed where they stand in the column order.
ZELK_RECORD(Employees, ZELK_EMBED(BaseInfo), ZELK_FIELD(EmployeeId, "pk;df:auto"),
            ZELK_FIELD(Code, "nvarchar(50);unique"), ZELK_EMBED(Persons),
            ZELK_FIELD(Title, "nvarchar(50)"), ZELK_FIELD(BasicSalary),
            ZELK_FIELD(DepartmentId, "foreignkey(Departments.Id)"),
            ZELK_FIELD(WorkingDays, "fk:EmployeeId"), ZELK_FIELD(UserId, "varchar(36)"))

struct Users {
  std::string Id;
  std::string Username;
  std::string HashPassword{};
  std::shared_ptr<Employees> Emp{};
};
ZELK_RECORD(Users, ZELK_FIELD(Id, "pk;varchar(36)"),
            ZELK_FIELD(Username, "nvarchar(50);unique;idx"),
            ZELK_FIELD(HashPassword, "nvarchar(400)"), ZELK_FIELD(Emp, "fk:UserId"))

struct Departments {
  std::vector<std::shared_ptr<Employees>> Emps;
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
};
ZELK_RECORD(Departments, ZELK_FIELD(Emps, "fk:DepartmentId"), ZELK_FIELD(Id, "pk;df:auto"),
            ZELK_FIELD(Code, "nvarchar(50);unique"), ZELK_FIELD(Name, "nvarchar(50);idx"),
            ZELK_FIELD(ManagerId, "fk(Employees.EmployeeId)"),
            ZELK_FIELD(ParentId, "fk(Departments.DepartmentId)"),
            ZELK_FIELD(CreatedOn, "df:now();idx"), ZELK_FIELD(CreatedBy, "nvarchar(50);idx"),
            ZELK_FIELD(UpdatedOn, "idx"), ZELK_FIELD(UpdatedBy, "nvarchar(50);idx"),
            ZELK_FIELD(Description))

}  // namespace demo
