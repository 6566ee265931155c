// Test support: a SQL driver that answers from canned tables, and an adapter over it, for tests of
// the SQL framework, which has no real database of its own (the Quelt driver plugs in from pkg/).
// A statement's table is the word after its first "from"; the table named "error" fails with "job
// failed: boom", the table "forever" waits until the query's context ends and fails with "job
// stopped: " and its cause, and a missing table fails with "table not found". Connection strings
// starting "fail:" fail to open with the rest of the text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sqlds/driver.h"

namespace quelt::testing {

struct FakeTable {
  std::vector<std::string> Names;
  // "BIGINT", "DOUBLE", "STRING", "BOOLEAN", "TIMESTAMP" get the standard holders; any other
  // name gets no scan type.
  std::vector<std::string> Types;
  std::vector<std::vector<platform::sql::Value>> Rows;
};

class FakeDriver : public platform::sql::Driver {
 public:
  explicit FakeDriver(std::map<std::string, FakeTable> tables) : tables_(std::move(tables)) {}
  Result<std::unique_ptr<platform::sql::Conn>> Open(std::string_view connection_string) override;

  int Opens() const { return opens_; }
  // Rows handed out by every cursor so far.
  int RowsRead() const { return rows_read_; }
  // The text of the last statement run, and how many have run.
  std::string LastQuery() const;
  int Queries() const { return queries_; }

 private:
  friend class FakeConn;
  const std::map<std::string, FakeTable> tables_;
  std::atomic<int> opens_{0};
  std::atomic<int> rows_read_{0};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  std::string last_query_;
};

// An adapter over a driver registered under `driver_name`: the connection string is the
// settings' "dsn" member; settings with an "error" member fail with its text. No converters; the
// framework's own macros, plus "echo" which returns its arguments joined by "|".
class FakeAdapter : public platform::sqlds::Driver {
 public:
  explicit FakeAdapter(std::string driver_name, platform::sqlds::DriverSettings settings = {})
      : driver_name_(std::move(driver_name)), settings_(std::move(settings)) {}
  Result<std::shared_ptr<platform::sql::DB>> Connect(
      const Context&, const platform::plugin::DataSourceInstanceSettings& settings,
      const std::string&) const override;
  platform::sqlds::DriverSettings Settings(
      const Context&, const platform::plugin::DataSourceInstanceSettings&) const override {
    return settings_;
  }
  platform::sqlds::Macros Macros() const override;
  std::vector<platform::sqlds::Converter> Converters() const override { return converters_; }
  void SetConverters(std::vector<platform::sqlds::Converter> converters) {
    converters_ = std::move(converters);
  }

 private:
  const std::string driver_name_;
  const platform::sqlds::DriverSettings settings_;
  std::vector<platform::sqlds::Converter> converters_;
};

// Tables the end-to-end executable serves: "metrics" (a long time series of two hosts with a
// gap), "wide" (time and one value), "people" (a table), "empty" (no rows), "dupes" (two
// columns named alike), "counts" (the numbers 1 to 5).
std::map<std::string, FakeTable> SampleTables();

}  // namespace quelt::testing
