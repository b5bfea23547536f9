#pragma once
// The seven tables of the database file: names, fields, indexes and the order in
// which each program creates the ones that are missing.

#include <string>
#include <string_view>
#include <vector>

#include "store/SvcSdrDB.h"

namespace sdr::store::schema {

struct Table {
  std::string_view name;
  std::string_view columns;  // column definitions for CREATE TABLE
  std::string_view fields;   // the fields in order, comma separated, for copying rows
  // Index name and field, in order. SQLite index names are unique per file while
  // the same name (idxTime, idxCountry, ...) sits on several tables, so a name
  // used by more than one table carries the table's name after an underscore.
  std::vector<std::pair<std::string_view, std::string_view>> indexes;
  // Columns added after files were first written: name and definition. Opening a
  // file whose table lacks one adds it (older records keep it empty).
  std::vector<std::pair<std::string_view, std::string_view>> added = {};
};

// All seven in the configuration program's creation order.
const std::vector<Table>& AllTables();
const Table* FindTable(std::string_view name);

// The tables an object of this set creates, in its order.
std::vector<const Table*> TablesOf(TableSet set);

// CREATE TABLE and CREATE INDEX statements of one table.
std::string CreateSql(const Table& table);

// The columns of `table` that `db`'s table has, comma separated, in the table's order
// (an older file lacks the added ones).
std::string PresentFields(sqlite::Connection& db, const Table& table);

// Creates the missing tables of the set and adds missing columns to older ones
// (inside one write transaction).
void CreateMissingTables(sqlite::Connection& db, TableSet set);

}  // namespace sdr::store::schema
