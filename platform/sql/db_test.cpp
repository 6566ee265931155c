/*
 * Runs DB, Rows and the driver registry against a fake driver that lives in memory. A test of the
 * handle owns a FakeState, registers a driver that points at it and opens a handle by name. The
 * fakes count opens, closes and live connections there, and the tests read the pool's behaviour
 * from these counts. The state is declared before the handle and the rows, so it outlives the
 * connections that write to it.
 */
#include "platform/sql/db.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/sql/null.h"

namespace quelt::platform::sql {
namespace {

// A scripted driver: the access layer's peer, which no real database provides here. Every
// statement returns the rows of `table`, or fails when its text is "fail".
struct FakeState {
  std::atomic<int> opens{0};
  // Counts calls of Close, while live counts connection objects, so the two can tell a closed
  // connection from a destroyed one.
  std::atomic<int> closes{0};
  std::atomic<int> live{0};
  std::vector<NamedValue> last_args;
  std::vector<std::vector<Value>> table = {{int64_t{1}, std::string("a")}, {int64_t{2}, Null{}}};
  bool fail_read = false;
};

class FakeRows : public DriverRows {
 public:
  explicit FakeRows(FakeState* state) : state_(state) {}
  std::vector<std::string> Columns() const override { return {"id", "name"}; }
  Result<bool> Next(std::vector<Value>& dest) override {
    // Fails the second read, after one good row, and comes before the end check so that a one-row
    // table would fail too.
    if (state_->fail_read && next_ == 1) return Fail("Invalid bigint value:x");
    if (next_ == state_->table.size()) return false;
    dest = state_->table[next_++];
    return true;
  }
  Result<void> Close() override { return Ok(); }
  std::string ColumnTypeDatabaseTypeName(size_t i) const override {
    return i == 0 ? "BIGINT" : "STRING";
  }
  std::optional<ScanType> ColumnTypeScanType(size_t i) const override {
    return i == 0 ? ScanTypeOf<NullInt64>("NullInt64") : ScanTypeOf<NullString>("NullString");
  }

 private:
  FakeState* state_;
  size_t next_ = 0;
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(FakeState* state) : state_(state) { ++state_->live; }
  ~FakeConn() override { --state_->live; }
  Result<std::unique_ptr<DriverRows>> QueryContext(const Context&, std::string_view query,
                                                   const std::vector<NamedValue>& args) override {
    // Recorded before the failure check, so even a failing statement leaves its arguments here.
    state_->last_args = args;
    if (query == "fail") return Fail("job failed");
    return std::make_unique<FakeRows>(state_);
  }
  Result<std::unique_ptr<ExecResult>> ExecContext(const Context&, std::string_view,
                                                  const std::vector<NamedValue>&) override {
    return Fail("no exec");
  }
  Result<void> Close() override {
    ++state_->closes;
    return Ok();
  }

 private:
  FakeState* state_;
};

class FakeDriver : public Driver {
 public:
  explicit FakeDriver(FakeState* state) : state_(state) {}
  Result<std::unique_ptr<Conn>> Open(std::string_view connection_string) override {
    // Counts attempts, so a refused open counts too.
    ++state_->opens;
    if (connection_string == "bad") return Fail("please define region param in datasource");
    return std::make_unique<FakeConn>(state_);
  }

 private:
  FakeState* state_;
};

// The registry lasts for the process, so each test registers its own name.
std::shared_ptr<DB> OpenFake(FakeState* state, const std::string& name,
                             std::string connection_string = "ok") {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and can't stand in a function
  // that returns one. The registered driver keeps its pointer to the state after the test, so the
  // name mustn't be opened again later.
  EXPECT_TRUE(Register(name, std::make_shared<FakeDriver>(state)));
  auto db = DB::Open(name, std::move(connection_string));
  EXPECT_TRUE(db);
  return *db;
}

TEST(RegistryTest, UnknownNameAndDuplicateFail) {
  auto db = DB::Open("nosuch", "");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "sql: unknown driver \"nosuch\" (forgotten import?)");

  FakeState state;
  ASSERT_TRUE(Register("registry-dup", std::make_shared<FakeDriver>(&state)));
  auto again = Register("registry-dup", std::make_shared<FakeDriver>(&state));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sql: Register called twice for driver registry-dup");
  EXPECT_NE(Lookup("registry-dup"), nullptr);
}

TEST(DBTest, OpensLazilyAndReusesIdleConnections) {
  FakeState state;
  auto db = OpenFake(&state, "lazy");
  EXPECT_EQ(state.opens, 0);  // opening the handle contacts nothing

  ASSERT_TRUE(db->PingContext(Context::Background()));
  EXPECT_EQ(state.opens, 1);
  for (int i = 0; i < 3; ++i) {
    auto rows = db->QueryContext(Context::Background(), "select");
    ASSERT_TRUE(rows);
    // Reading to the end hands the connection back, so the three queries share the one the ping
    // opened.
    while (rows->Next()) {
    }
  }
  EXPECT_EQ(state.opens, 1);
}

TEST(DBTest, OpenFailureReachesPingAndQueryUnchanged) {
  FakeState state;
  auto db = OpenFake(&state, "badopen", "bad");
  auto ping = db->PingContext(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "please define region param in datasource");
  auto rows = db->QueryContext(Context::Background(), "select");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "please define region param in datasource");
  // The failure came before any FakeConn was made.
  EXPECT_EQ(state.live, 0);
}

TEST(DBTest, EachOpenCursorHoldsItsOwnConnection) {
  FakeState state;
  auto db = OpenFake(&state, "perTask");
  {
    auto first = db->QueryContext(Context::Background(), "select");
    auto second = db->QueryContext(Context::Background(), "select");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(state.opens, 2);
    // Both connections are held by open cursors, so the pool has to open a third.
    auto third = db->QueryContext(Context::Background(), "select");
    EXPECT_EQ(state.opens, 3);
  }
  // Two are kept idle, the third is closed.
  EXPECT_EQ(state.closes, 1);
  // A failed statement leaves its connection usable.
  ASSERT_FALSE(db->QueryContext(Context::Background(), "fail"));
  {
    // Served by the two idle connections, hence still 3 opens in all.
    auto first = db->QueryContext(Context::Background(), "select");
    auto second = db->QueryContext(Context::Background(), "select");
    ASSERT_TRUE(first && second);
  }
  EXPECT_EQ(state.opens, 3);
  ASSERT_TRUE(db->Close());
  // One was closed at the end of the first block, two by the handle.
  EXPECT_EQ(state.closes, 3);
  EXPECT_EQ(state.live, 0);
}

TEST(RowsTest, ScansIntoHoldersWithColumnTypes) {
  FakeState state;
  auto db = OpenFake(&state, "scan");
  // The first argument carries a name; the second is known by its place in the list, counted from
  // 1.
  auto rows = db->QueryContext(Context::Background(), "select", {Named("id", 5), "x"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(state.last_args.size(), 2u);
  EXPECT_EQ(state.last_args[0].Name, "id");
  EXPECT_EQ(state.last_args[1].Ordinal, 2);

  const auto& types = rows->ColumnTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].Name, "id");
  EXPECT_EQ(types[0].DatabaseTypeName, "BIGINT");
  EXPECT_EQ(types[1].ScanType->Name, "NullString");

  std::vector<std::pair<int64_t, std::optional<std::string>>> got;
  while (rows->Next()) {
    // Each column's own scan type makes its holder; the casts below rely on FakeRows naming
    // NullInt64 and NullString for these columns.
    auto id = types[0].ScanType->New();
    auto name = types[1].ScanType->New();
    Scanner* dest[] = {id.get(), name.get()};
    ASSERT_TRUE(rows->Scan(dest));
    const auto& text = static_cast<NullString&>(*name);
    got.emplace_back(static_cast<NullInt64&>(*id).Int64,
                     text.Valid ? std::optional(text.String) : std::nullopt);
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(got, (decltype(got){{1, "a"}, {2, std::nullopt}}));
  // Exhausted rows hand the connection back.
  ASSERT_TRUE(db->QueryContext(Context::Background(), "select"));
  // The drained rows are still in scope, so it was reaching the end and not the destructor that
  // freed the connection.
  EXPECT_EQ(state.opens, 1);
}

TEST(RowsTest, ReadFailureEndsRowsAndScanChecksCount) {
  FakeState state;
  state.fail_read = true;
  auto db = OpenFake(&state, "readfail");
  auto rows = db->QueryContext(Context::Background(), "select");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  NullInt64 only;
  // One holder for two columns: Scan refuses the count before it touches the holder, and the row
  // stays current.
  Scanner* dest[] = {&only};
  auto scanned = rows->Scan(dest);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(), "sql: expected 2 destination arguments in Scan, not 1");
  // The second read hits the scripted failure; Next answers false as it does at the end, and only
  // Err tells the two apart.
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(rows->Err()->message(), "Invalid bigint value:x");
  // The failure handed the connection back.
  ASSERT_TRUE(db->QueryContext(Context::Background(), "select"));
  EXPECT_EQ(state.opens, 1);
}

TEST(DBTest, ClosedHandleRefusesWork) {
  FakeState state;
  auto db = OpenFake(&state, "closed");
  ASSERT_TRUE(db->PingContext(Context::Background()));
  ASSERT_TRUE(db->Close());
  // The ping left one idle connection for Close to close.
  EXPECT_EQ(state.closes, 1);
  auto ping = db->PingContext(Context::Background());
  // Refused in Acquire, before the driver is asked to open anything.
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message(), "sql: database is closed");
}

}  // namespace
}  // namespace quelt::platform::sql
