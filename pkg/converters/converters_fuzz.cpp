// Result text is whatever the service wrote: any field text, under any column type, must become
// a typed value, a null or a message on its way to a frame (text, typed record, row value,
// holder, converter, field), never a crash or a wrapped time, and the frame must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/datatype/data_type_parser.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/data.h"
#include "client/sqldriver/reader.h"
#include "pkg/converters/converters.h"
#include "platform/frames/arrow.h"
#include "platform/sql/db.h"

namespace {

namespace sql = quelt::platform::sql;
using namespace quelt;

// Every type the service names, some with parameters.
constexpr const char* kTypes[] = {
    "BIGINT",          "DOUBLE",     "BOOLEAN",     "STRING",  "DECIMAL(10,2)", "DECIMAL(38,0)",
    "MAP<STRING,INT>", "ARRAY<INT>", "VOID",        "TINYINT", "SMALLINT",      "INT",
    "FLOAT",           "CHAR(3)",    "VARCHAR(20)", "DATE",    "TIMESTAMP",     "BINARY",
    "STRUCT<a:INT>",
};

// The fields of the one record the current input holds.
struct Input {
  std::vector<client::datatype::Column> columns;
  std::vector<std::string> fields;
};
Input* current = nullptr;

class OneRecord final : public client::brumo::BrumoReader {
 public:
  Result<void> Close() override { return Ok(); }
  Result<bool> NextObj() override { return false; }
  Result<bool> Read(std::vector<std::string_view>* record) override {
    if (done_) return false;
    done_ = true;
    record->assign(current->fields.begin(), current->fields.end());
    return true;
  }

 private:
  bool done_ = false;
};

class Conn final : public sql::Conn {
 public:
  Result<std::unique_ptr<sql::DriverRows>> QueryContext(
      const Context&, std::string_view, const std::vector<sql::NamedValue>&) override {
    return std::make_unique<client::sqldriver::driverReader>(
        std::make_unique<client::quelt::Reader>(std::make_unique<OneRecord>(), current->columns));
  }
  Result<std::unique_ptr<sql::ExecResult>> ExecContext(
      const Context&, std::string_view, const std::vector<sql::NamedValue>&) override {
    return Fail("not supported");
  }
  Result<void> Close() override { return Ok(); }
};

class Driver final : public sql::Driver {
 public:
  Result<std::unique_ptr<sql::Conn>> Open(std::string_view) override {
    return std::make_unique<Conn>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<sql::DB> db = [] {
    if (!sql::Register("converters-fuzz", std::make_shared<Driver>())) std::abort();
    return *sql::DB::Open("converters-fuzz", "");
  }();
  // Each field: a type byte, then its text up to a zero byte.
  Input input;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && input.columns.size() < 8) {
    const char* type = kTypes[static_cast<uint8_t>(rest.front()) % std::size(kTypes)];
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find('\0'), rest.size());
    input.columns.push_back({"c" + std::to_string(input.columns.size()),
                             *client::datatype::NewDataTypeParser().ParseDataType(type), ""});
    input.fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (input.columns.empty()) return 0;
  current = &input;
  auto rows = db->QueryContext(Context::Background(), "select");
  if (!rows) std::abort();
  auto frame = platform::sqlds::FrameFromRows(*rows, pkg::converters::QueltComputeConverters());
  (void)rows->Close();
  if (!frame) return 0;
  if (frame->RowLen().value_or(2) != 1 || !platform::frames::MarshalArrow(*frame)) std::abort();

  // Times are never wrapped: each DATE or TIMESTAMP is the instant of its typed value, or null
  // with a notice when a time field cannot hold it.
  client::quelt::Reader again(std::make_unique<OneRecord>(), input.columns);
  auto record = again.Read();
  if (!record || !*record) std::abort();
  size_t dropped = 0;
  for (size_t i = 0; i < input.columns.size(); ++i) {
    const client::data::DataPtr entry = *(*record)->Get(i);
    const auto value = frame->Fields[i].At(0);
    client::data::TimePoint time;
    if (const auto* date = dynamic_cast<const client::data::Date*>(entry.get())) {
      time = date->Time();
    } else if (const auto* stamp = dynamic_cast<const client::data::Timestamp*>(entry.get())) {
      time = stamp->Time();
    } else {
      continue;
    }
    if (!client::sqldriver::FitsTime(time)) {
      if (!std::holds_alternative<std::monostate>(value)) std::abort();
      ++dropped;
    } else if (std::get<platform::frames::Time>(value) !=
               std::chrono::time_point_cast<std::chrono::nanoseconds>(time)) {
      std::abort();
    }
  }
  if (dropped != (frame->Meta ? frame->Meta->Notices.size() : 0)) std::abort();
  return 0;
}
