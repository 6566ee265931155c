/*
 * Answers SQL statements from tables held in memory. Opening the driver gives a connection that
 * points back to it; a query passes its text and counts to the driver, has its table name cut out
 * of the statement, and ends in a failure or a cursor over the stored rows. Connections and
 * cursors borrow the driver's tables and counters, so the driver must outlive them. The adapter
 * holds no driver, only the name one is registered under.
 */
#include "testing/fake_sql_driver/fake_driver.h"

#include <cctype>

#include "common/json_reader.h"
#include "platform/sql/null.h"

namespace quelt::testing {

namespace sql = platform::sql;
using platform::sqlds::Query;

namespace {

// Names are compared exactly, so "DECIMAL(10,2)" in the sample tables falls through to no scan
// type.
std::optional<sql::ScanType> ScanTypeFor(const std::string& type) {
  if (type == "BIGINT") return sql::ScanTypeOf<sql::NullInt64>("NullInt64");
  if (type == "DOUBLE") return sql::ScanTypeOf<sql::NullFloat64>("NullFloat64");
  if (type == "STRING") return sql::ScanTypeOf<sql::NullString>("NullString");
  if (type == "BOOLEAN") return sql::ScanTypeOf<sql::NullBool>("NullBool");
  if (type == "TIMESTAMP") return sql::ScanTypeOf<sql::NullTime>("NullTime");
  return std::nullopt;
}

// The word after the first "from", in lower case.
std::string TableOf(std::string_view sql) {
  std::string lower(sql);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // For "SELECT * FROM Metrics LIMIT 1" the match is at 9, the name starts at 14 and ends at 21,
  // giving "metrics". Without a match the name is empty.
  size_t at = lower.find("from ");
  if (at == std::string::npos) return "";
  at += 5;
  while (at < lower.size() && lower[at] == ' ') ++at;
  size_t end = at;
  while (end < lower.size() &&
         (std::isalnum(static_cast<unsigned char>(lower[end])) || lower[end] == '_')) {
    ++end;
  }
  return lower.substr(at, end - at);
}

// Holds a reference to the table, not a copy; the driver's map is const, so the reference stays
// good for the driver's life.
class FakeRows : public sql::DriverRows {
 public:
  FakeRows(const FakeTable& table, std::atomic<int>& rows_read)
      : table_(table), rows_read_(rows_read) {}
  std::vector<std::string> Columns() const override { return table_.Names; }
  Result<bool> Next(std::vector<sql::Value>& dest) override {
    // The position stays at the end, so further calls keep returning false and leave `dest` and
    // the counter alone.
    if (next_ == table_.Rows.size()) return false;
    dest = table_.Rows[next_++];
    ++rows_read_;
    return true;
  }
  Result<void> Close() override { return Ok(); }
  std::string ColumnTypeDatabaseTypeName(size_t i) const override { return table_.Types[i]; }
  std::optional<sql::ScanType> ColumnTypeScanType(size_t i) const override {
    return ScanTypeFor(table_.Types[i]);
  }

 private:
  const FakeTable& table_;
  std::atomic<int>& rows_read_;
  size_t next_ = 0;
};

sql::Time At(int64_t seconds) {
  return {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds)), 0};
}

}  // namespace

// Must stay outside the unnamed namespace: the header befriends quelt::testing::FakeConn, and a
// class of that name inside it would be a different type without access to the driver's private
// members.
class FakeConn : public sql::Conn {
 public:
  explicit FakeConn(FakeDriver* driver) : driver_(driver) {}
  Result<std::unique_ptr<sql::DriverRows>> QueryContext(
      const Context& context, std::string_view query,
      const std::vector<sql::NamedValue>&) override {
    {
      // The lock covers the text only and is released before the "forever" wait, which would
      // otherwise block LastQuery and other queries.
      std::lock_guard lock(driver_->mutex_);
      driver_->last_query_ = std::string(query);
    }
    // Counted before the table is looked up, so failing statements count too.
    ++driver_->queries_;
    const std::string table = TableOf(query);
    if (table == "error") return Fail("job failed: boom");
    if (table == "forever") {
      // A job that never ends: only the end of the context stops the wait.
      context.Sleep(std::chrono::hours(24 * 365));
      return Fail("job stopped: " + context.Err().value_or("not stopped"));
    }
    // No lock is needed here, as the map never changes after construction.
    const auto found = driver_->tables_.find(table);
    if (found == driver_->tables_.end()) return Fail("table not found");
    return std::make_unique<FakeRows>(found->second, driver_->rows_read_);
  }
  Result<std::unique_ptr<sql::ExecResult>> ExecContext(
      const Context&, std::string_view, const std::vector<sql::NamedValue>&) override {
    return Fail("exec is not supported");
  }
  Result<void> Close() override { return Ok(); }

 private:
  FakeDriver* driver_;
};

Result<std::unique_ptr<sql::Conn>> FakeDriver::Open(std::string_view connection_string) {
  // Failed opens are counted as well.
  ++opens_;
  if (connection_string.starts_with("fail:")) {
    return Fail(std::string(connection_string.substr(5)));
  }
  return std::make_unique<FakeConn>(this);
}

std::string FakeDriver::LastQuery() const {
  std::lock_guard lock(mutex_);
  return last_query_;
}

Result<std::shared_ptr<sql::DB>> FakeAdapter::Connect(
    const Context&, const platform::plugin::DataSourceInstanceSettings& settings,
    const std::string&) const {
  auto document = ReadJson(settings.JSONData.empty() ? "{}" : settings.JSONData);
  if (!document) return Fail(document.error());
  // The member's presence decides, before any database is opened.
  if (document->contains("error")) return Fail(document->value("error", std::string()));
  return sql::DB::Open(driver_name_, document->value("dsn", std::string()));
}

platform::sqlds::Macros FakeAdapter::Macros() const {
  return {{"echo", [](const Query&, const std::vector<std::string>& args) -> Result<std::string> {
             std::string text;
             // The separator is added once there is text before it: "a", "b" gives "a|b".
             for (const auto& arg : args) text += (text.empty() ? "" : "|") + arg;
             return text;
           }}};
}

std::map<std::string, FakeTable> SampleTables() {
  using sql::Null;
  // In "metrics", host b has no row at t0 + 60 and a null at t0 + 120, so a missing point and a
  // null one both occur.
  const int64_t t0 = 1709946000;  // 2024-03-09 01:00:00 UTC
  return {
      {"metrics",
       {{"time", "host", "cpu"},
        {"TIMESTAMP", "STRING", "DOUBLE"},
        {{At(t0), std::string("a"), 1.5},
         {At(t0), std::string("b"), 2.5},
         {At(t0 + 60), std::string("a"), 3.5},
         {At(t0 + 120), std::string("a"), 4.5},
         {At(t0 + 120), std::string("b"), Null{}}}}},
      {"wide",
       {{"time", "value"},
        {"TIMESTAMP", "BIGINT"},
        {{At(t0), int64_t{1}}, {At(t0 + 60), int64_t{2}}}}},
      {"people",
       {{"name", "age", "member", "score"},
        {"STRING", "BIGINT", "BOOLEAN", "DECIMAL(10,2)"},
        {{std::string("ann"), int64_t{41}, true, sql::Typed{"data.Decimal", {}, "12.30"}},
         {std::string("bob"), Null{}, false, Null{}}}}},
      {"empty", {{"time", "host", "cpu"}, {"TIMESTAMP", "STRING", "DOUBLE"}, {}}},
      {"dupes", {{"a", "b", "a"}, {"BIGINT", "BIGINT", "BIGINT"}, {}}},
      {"counts",
       {{"n"}, {"BIGINT"}, {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}, {int64_t{4}}, {int64_t{5}}}}},
  };
}

}  // namespace quelt::testing
