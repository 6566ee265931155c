// What a database driver offers the SQL access layer, and the process-wide registry of drivers
// by name. A driver opens connections from a connection string; a connection runs statements
// and returns row cursors. The access layer gives a connection to one task at a time, so
// drivers need no locks of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/sql/value.h"

namespace quelt::platform::sql {

// A holder that one row value is scanned into. A fresh holder is made for every value.
class Scanner {
 public:
  virtual ~Scanner() = default;
  // Fills the holder from `value` or fails; the holder's content after a failure is not used.
  virtual Result<void> Scan(const Value& value) = 0;
};

// The holder type a column's values are scanned into: its name ("NullInt64") and how to make an
// empty one.
struct ScanType {
  std::string Name;
  std::function<std::unique_ptr<Scanner>()> New;

  bool operator==(const ScanType& other) const { return Name == other.Name; }
};

template <typename Holder>
ScanType ScanTypeOf(std::string name) {
  return {std::move(name), [] { return std::make_unique<Holder>(); }};
}

// A driver's cursor over the rows of one statement. Used by one task; closed once.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual std::vector<std::string> Columns() const = 0;
  // Fills `dest`, which has one slot per column, with the next row; returns false after the last
  // row.
  virtual Result<bool> Next(std::vector<Value>& dest) = 0;
  virtual Result<void> Close() = 0;
  // The database's name for a column's type ("BIGINT"); empty when the driver does not say.
  virtual std::string ColumnTypeDatabaseTypeName(size_t) const { return ""; }
  // The holder type for a column's values; none when the driver does not say.
  virtual std::optional<ScanType> ColumnTypeScanType(size_t) const { return std::nullopt; }
};

// What a statement that returns no rows reports.
class ExecResult {
 public:
  virtual ~ExecResult() = default;
  virtual Result<int64_t> LastInsertId() const = 0;
  virtual Result<int64_t> RowsAffected() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<std::unique_ptr<DriverRows>> QueryContext(const Context& context,
                                                           std::string_view query,
                                                           const std::vector<NamedValue>& args) = 0;
  virtual Result<std::unique_ptr<ExecResult>> ExecContext(const Context& context,
                                                          std::string_view query,
                                                          const std::vector<NamedValue>& args) = 0;
  virtual Result<void> Close() = 0;
};

// Implemented by connections that can check themselves; a connection without it counts as alive
// once it is open.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Result<void> Ping(const Context& context) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::unique_ptr<Conn>> Open(std::string_view connection_string) = 0;
};

// Makes `driver` available under `name` for the life of the process. Drivers register before
// serving starts; registering a name twice fails.
Result<void> Register(std::string name, std::shared_ptr<Driver> driver);

// The driver registered under `name`, or nullptr.
std::shared_ptr<Driver> Lookup(std::string_view name);

}  // namespace quelt::platform::sql
