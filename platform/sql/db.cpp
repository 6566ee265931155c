/*
 * Runs statements on pooled driver connections. DB converts the arguments, takes a connection from
 * Pool and calls the driver. A query wraps cursor and connection in Rows, which gives the
 * connection back when it is closed, exhausted, failed or destroyed, while ping and exec give it
 * back before they return. Pool's mutex guards the idle list and the closed flag, and the driver
 * is called outside it. Rows has no lock of its own.
 */
#include "platform/sql/db.h"

#include <mutex>

#include <fmt/format.h>

namespace quelt::platform::sql {

// Opens connections when a task finds none idle, and keeps a few for the next tasks.
class Pool {
 public:
  Pool(std::shared_ptr<Driver> driver, std::string connection_string)
      : driver_(std::move(driver)), connection_string_(std::move(connection_string)) {}

  // An idle connection, or a new one when none is idle.
  Result<std::unique_ptr<Conn>> Acquire() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail("sql: database is closed");
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
    }
    // Opened outside the lock: a driver may take its time, and other tasks must not wait for it.
    auto conn = driver_->Open(connection_string_);
    if (!conn) return Fail(conn.error());
    // Callers dereference the connection unchecked, so a null pointer becomes an error here.
    if (!*conn) return Fail("sql: driver returned no connection");
    return std::move(*conn);
  }

  // Keeps the connection for the next task, or closes it when enough are idle.
  void Release(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(conn));
        return;
      }
    }
    (void)conn->Close();
  }

  Result<void> Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so a connection released from now on is closed rather than kept.
      closed_ = true;
      idle.swap(idle_);
    }
    Result<void> result = Ok();
    for (auto& conn : idle) {
      // Every idle connection is closed even after a failure; the first error is the one reported.
      if (auto closed = conn->Close(); !closed && result) result = closed;
    }
    return result;
  }

 private:
  static constexpr size_t kMaxIdle = 2;

  const std::shared_ptr<Driver> driver_;
  const std::string connection_string_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

Rows::Rows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<DriverRows> rows)
    : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)) {
  // Copied once, so that column names and types stay readable after Close drops the cursor.
  columns_ = rows_->Columns();
  column_types_.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    column_types_.push_back(
        {columns_[i], rows_->ColumnTypeDatabaseTypeName(i), rows_->ColumnTypeScanType(i)});
  }
}

Rows::Rows(Rows&&) noexcept = default;
// Closes the old rows first: plain member-wise moves would destroy the old connection without
// giving it back to its pool. The source is left with a null cursor, so its own Close does
// nothing.
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    rows_ = std::move(other.rows_);
    columns_ = std::move(other.columns_);
    column_types_ = std::move(other.column_types_);
    current_ = std::move(other.current_);
    has_row_ = other.has_row_;
    error_ = std::move(other.error_);
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  has_row_ = false;
  if (!rows_) return false;
  // Each column starts as Null, so a slot the driver leaves untouched doesn't show the previous
  // row's value.
  current_.assign(columns_.size(), Null{});
  auto next = rows_->Next(current_);
  if (!next) {
    error_ = next.error();
    (void)Close();
    return false;
  }
  if (!*next) {
    (void)Close();
    return false;
  }
  has_row_ = true;
  return true;
}

Result<void> Rows::Scan(std::span<Scanner* const> dest) const {
  if (!has_row_) return Fail("sql: Scan called without calling Next");
  if (dest.size() != current_.size()) {
    return Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}",
                            current_.size(), dest.size()));
  }
  for (size_t i = 0; i < dest.size(); ++i) {
    // Stops at the first failing holder; the ones before it have already been given this row's
    // values.
    if (auto scanned = dest[i]->Scan(current_[i]); !scanned) return scanned;
  }
  return Ok();
}

Result<void> Rows::Close() {
  if (!rows_) return Ok();
  auto closed = rows_->Close();
  // The cursor must be gone before the connection goes back, because another task may take it at
  // once. A null rows_ also marks the rows as closed.
  rows_.reset();
  if (conn_) pool_->Release(std::move(conn_));
  return closed;
}

Result<std::shared_ptr<DB>> DB::Open(std::string_view driver_name, std::string connection_string) {
  auto driver = Lookup(driver_name);
  if (!driver) {
    return Fail(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", driver_name));
  }
  return std::shared_ptr<DB>(
      new DB(std::make_shared<Pool>(std::move(driver), std::move(connection_string))));
}

Result<void> DB::PingContext(const Context& context) {
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  Result<void> result = Ok();
  if (auto* pinger = dynamic_cast<Pinger*>(conn->get())) result = pinger->Ping(context);
  pool_->Release(std::move(*conn));
  return result;
}

Result<Rows> DB::QueryContext(const Context& context, std::string_view query,
                              const std::vector<Arg>& args) {
  // Converted first, so a bad argument costs no connection.
  auto values = ConvertArgs(args);
  if (!values) return Fail(values.error());
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto rows = (*conn)->QueryContext(context, query, *values);
  if (!rows || !*rows) {
    // A failed statement leaves the connection usable.
    pool_->Release(std::move(*conn));
    if (!rows) return Fail(rows.error());
    return Fail("sql: driver returned no rows");
  }
  // The rows share the pool, so they may outlive the DB handle.
  return Rows(pool_, std::move(*conn), std::move(*rows));
}

Result<std::unique_ptr<ExecResult>> DB::ExecContext(const Context& context, std::string_view query,
                                                    const std::vector<Arg>& args) {
  auto values = ConvertArgs(args);
  if (!values) return Fail(values.error());
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->ExecContext(context, query, *values);
  // Given back before the caller sees the result, which must therefore not need the connection.
  pool_->Release(std::move(*conn));
  return result;
}

Result<void> DB::Close() { return pool_->Close(); }

}  // namespace quelt::platform::sql
