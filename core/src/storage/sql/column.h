// Tables and columns as data.
//
// A column is its table's name, its own name, the SQL type with which the
// query layer binds and reads it, and whether it may hold NULL. A table is a
// name plus its columns as named constants and, in declaration order, as an
// array. The statement builder writes every column reference from these
// descriptors: qualified ("jobs"."status") wherever a column stands in an
// expression, bare ("status") only in INSERT column lists, SET targets and
// conflict targets.
//
// A table descriptor is written once, as a struct deriving from TableRef:
//
//   struct JobsTable : TableRef {
//     constexpr JobsTable() : TableRef("jobs") {}
//     static constexpr Column id{"jobs", "id", SqlType::Text, false};
//     ...
//     static constexpr std::array<Column, 27> all{id, ...};
//   };
//   inline constexpr JobsTable jobs;
//
// and used as `jobs` (a TableRef) and `jobs.id` (a Column).
#pragma once

#include <string_view>

#include "storage/sql/statement.h"

namespace tarvel::sql {

// The name of a table. Tables are never schema-qualified: on PostgreSQL the
// connection's search path selects the schema.
class TableRef {
 public:
  constexpr explicit TableRef(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

struct Column {
  std::string_view table;
  std::string_view name;
  SqlType type = SqlType::Text;
  bool nullable = false;

  constexpr bool operator==(const Column&) const = default;
};

}  // namespace tarvel::sql
