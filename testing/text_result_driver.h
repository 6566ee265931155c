// A SQL driver whose every statement answers result text the caller holds, read by the real
// result reader and driver rows: for tests and benchmarks of the value path. With `HideText`,
// the rows offer records only, as a driver without text does, so the same text can go through
// both of the framework's paths. Header only: the testing_text_result_driver library.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "client/brumo/csv_reader.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/reader.h"
#include "platform/sql/driver.h"

namespace quelt::testing {

// What the next statement answers: its stored records, columns and the row count announced.
struct TextResult {
  std::function<std::unique_ptr<client::brumo::BrumoReader>()> Records;
  std::vector<client::datatype::Column> Columns;
  size_t RowsHint = 0;
  bool HideText = false;
};

// A result reader with its text hidden.
class RecordsOnlyReader final : public client::quelt::IReader {
 public:
  explicit RecordsOnlyReader(std::unique_ptr<client::quelt::Reader> reader)
      : reader_(std::move(reader)) {}
  Result<void> Close() override { return reader_->Close(); }
  const std::vector<client::datatype::Column>& Columns() const override {
    return reader_->Columns();
  }
  Result<std::optional<client::data::Record>> Read() override { return reader_->Read(); }

 private:
  std::unique_ptr<client::quelt::Reader> reader_;
};

class TextResultDriver final : public platform::sql::Driver {
 public:
  // `current` is asked for the result at every statement.
  explicit TextResultDriver(std::function<const TextResult&()> current)
      : current_(std::move(current)) {}

  Result<std::unique_ptr<platform::sql::Conn>> Open(std::string_view) override {
    return std::make_unique<Conn>(current_);
  }

 private:
  class Conn final : public platform::sql::Conn {
   public:
    explicit Conn(std::function<const TextResult&()> current) : current_(std::move(current)) {}
    Result<std::unique_ptr<platform::sql::DriverRows>> QueryContext(
        const Context&, std::string_view, const std::vector<platform::sql::NamedValue>&) override {
      const TextResult& result = current_();
      auto reader = std::make_unique<client::quelt::Reader>(result.Records(), result.Columns,
                                                            result.RowsHint);
      if (!result.HideText) {
        return std::make_unique<client::sqldriver::driverReader>(std::move(reader));
      }
      return std::make_unique<client::sqldriver::driverReader>(
          std::make_unique<RecordsOnlyReader>(std::move(reader)));
    }
    Result<std::unique_ptr<platform::sql::ExecResult>> ExecContext(
        const Context&, std::string_view, const std::vector<platform::sql::NamedValue>&) override {
      return Fail("not supported");
    }
    Result<void> Close() override { return Ok(); }

   private:
    std::function<const TextResult&()> current_;
  };

  std::function<const TextResult&()> current_;
};

}  // namespace quelt::testing
