// A database handle: a driver name and a connection string, and a pool of connections opened
// through the driver when a task needs one. Opening a handle contacts nothing; the first query or
// ping opens the first connection. Each connection serves one task at a time; idle ones are kept
// for reuse. A DB is safe to use from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/value.h"

namespace quelt::platform::sql {

struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;
  std::optional<sql::ScanType> ScanType;
};

class Pool;

// The rows of one statement. Holds its connection until closed (or destroyed), then hands it
// back to the handle. Used by one task.
class Rows {
 public:
  // Rows that hold no connection, for a result the driver reads on its own (a job started
  // earlier, say).
  static Rows Of(std::unique_ptr<DriverRows> rows) {
    return Rows(nullptr, nullptr, std::move(rows));
  }

  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<ColumnType>& ColumnTypes() const { return column_types_; }

  // Moves to the next row; false after the last one or on a failure (see Err). Closes the rows
  // once they are exhausted.
  bool Next();
  // Scans the current row, one holder per column. A holder's error is returned unchanged.
  Result<void> Scan(std::span<Scanner* const> dest) const;
  // The current row's values as the driver produced them; valid until the next Next.
  const std::vector<Value>& Current() const { return current_; }
  // The failure that ended Next, if any.
  const std::optional<Error>& Err() const { return error_; }
  // The driver's own cursor, for callers that use an interface of the driver beside Next (such
  // as TextRows); null after Close.
  DriverRows* Driver() const { return rows_.get(); }
  // Closes the driver's cursor and returns the connection; later calls do nothing.
  Result<void> Close();

 private:
  friend class DB;
  Rows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<DriverRows> rows);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<DriverRows> rows_;
  std::vector<std::string> columns_;
  std::vector<ColumnType> column_types_;
  std::vector<Value> current_;
  bool has_row_ = false;
  std::optional<Error> error_;
};

class DB {
 public:
  // A handle for the driver registered under `driver_name`; fails when there is none. Contacts
  // nothing and opens no connection.
  static Result<std::shared_ptr<DB>> Open(std::string_view driver_name,
                                          std::string connection_string);

  // Succeeds once a connection is open (or opens): connections without a ping of their own
  // count as alive. The driver's open error is returned unchanged.
  Result<void> PingContext(const Context& context);
  // Runs a statement that returns rows on a free connection. Errors of the driver are returned
  // unchanged.
  Result<Rows> QueryContext(const Context& context, std::string_view query,
                            const std::vector<Arg>& args = {});
  Result<std::unique_ptr<ExecResult>> ExecContext(const Context& context, std::string_view query,
                                                  const std::vector<Arg>& args = {});

  // Closes the idle connections; connections in use are closed when they come back. Later
  // statements fail with "sql: database is closed".
  Result<void> Close();

 private:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace quelt::platform::sql
