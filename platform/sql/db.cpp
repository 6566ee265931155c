#include "platform/sql/db.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace quelt::platform::sql {

class Pool {
 public:
  Pool(std::shared_ptr<Driver> driver, std::string connection_string)
      : driver_(std::move(driver)), connection_string_(std::move(connection_string)) {}

  // An idle connection, or a new one when none is idle and the limit allows; waits otherwise.
  Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return Fail("sql: database is closed");
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      if (max_open_ <= 0 || open_ < max_open_) break;
      changed_.wait(lock);
    }
    ++open_;
    lock.unlock();
    // Opened outside the lock: a driver may take its time, and other tasks must not wait for it.
    auto conn = driver_->Open(connection_string_);
    if (!conn || !*conn) {
      lock.lock();
      --open_;
      changed_.notify_one();
      if (!conn) return Fail(conn.error());
      return Fail("sql: driver returned no connection");
    }
    return std::move(*conn);
  }

  // Keeps the connection for the next task, or closes it when enough are idle.
  void Release(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && static_cast<int>(idle_.size()) < max_idle_) {
        idle_.push_back(std::move(conn));
        changed_.notify_one();
        return;
      }
      --open_;
      changed_.notify_one();
    }
    (void)conn->Close();
  }

  void SetMaxOpen(int n) {
    std::lock_guard lock(mutex_);
    max_open_ = n;
    changed_.notify_all();
  }

  void SetMaxIdle(int n) {
    std::vector<std::unique_ptr<Conn>> surplus;
    {
      std::lock_guard lock(mutex_);
      max_idle_ = n < 0 ? 0 : n;
      while (static_cast<int>(idle_.size()) > max_idle_) {
        surplus.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --open_;
      }
      changed_.notify_all();
    }
    for (auto& conn : surplus) (void)conn->Close();
  }

  DB::Stats Stats() const {
    std::lock_guard lock(mutex_);
    const int idle = static_cast<int>(idle_.size());
    return {.OpenConnections = open_, .InUse = open_ - idle, .Idle = idle};
  }

  Result<void> Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      changed_.notify_all();
    }
    Result<void> result = Ok();
    for (auto& conn : idle) {
      if (auto closed = conn->Close(); !closed && result) result = closed;
    }
    return result;
  }

 private:
  const std::shared_ptr<Driver> driver_;
  const std::string connection_string_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  bool closed_ = false;
};

Rows::Rows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<DriverRows> rows)
    : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)) {
  columns_ = rows_->Columns();
  column_types_.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    column_types_.push_back(
        {columns_[i], rows_->ColumnTypeDatabaseTypeName(i), rows_->ColumnTypeScanType(i)});
  }
}

Rows::Rows(Rows&&) noexcept = default;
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
    if (auto scanned = dest[i]->Scan(current_[i]); !scanned) return scanned;
  }
  return Ok();
}

Result<void> Rows::Close() {
  if (!rows_) return Ok();
  auto closed = rows_->Close();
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
  return Rows(pool_, std::move(*conn), std::move(*rows));
}

Result<std::unique_ptr<ExecResult>> DB::ExecContext(const Context& context, std::string_view query,
                                                    const std::vector<Arg>& args) {
  auto values = ConvertArgs(args);
  if (!values) return Fail(values.error());
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->ExecContext(context, query, *values);
  pool_->Release(std::move(*conn));
  return result;
}

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
DB::Stats DB::GetStats() const { return pool_->Stats(); }
Result<void> DB::Close() { return pool_->Close(); }

}  // namespace quelt::platform::sql
