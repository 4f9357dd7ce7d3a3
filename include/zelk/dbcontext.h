// The library's entry header: server and tenant handles, the results of
// their queries, record helpers and Find.
//
//   zelk::AddEntities(demo::Employees{}, demo::Departments{});
//   auto server = zelk::NewZELK({.Driver = "postgres", .Host = "127.0.0.1", .Port = 5432,
//                                .User = user, .Password = password});
//   if (auto err = server->Open()) ...;
//   auto [tenant, err] = server->GetTenant("acme");   // creates and migrates "acme"
//   tenant->Open();                                   // tenants come back closed
//   demo::Employees e{.Code = "E1"};
//   tenant->Insert(e);                                // e.EmployeeId now holds the key
//   auto [list, err2] = zelk::Find<demo::Employees>("len(code)>=?", 2)(*tenant);
//   auto [rows, err3] = tenant->Query("SELECT code, title FROM employees WHERE id > ?", {7});
//   auto [json, err4] = rows.ToJSON();
#pragma once

#include "zelk/find.h"     // Find, a query operation over a record type's table
#include "zelk/handles.h"  // ZELK, ZELKTenant, NewZELK
#include "zelk/output.h"   // SetOutput: where the library's lines of text go
#include "zelk/records.h"  // the values a record holds, BackquoteName
#include "zelk/rows.h"     // Rows, RowMap, RowsToJSON
