// The row cursor the driver hands to the SQL access layer: typed records of the result reader
// become rows of plain values, with a scan type per column for the framework's holders.
#pragma once

#include <memory>

#include "client/quelt/reader.h"
#include "platform/sql/driver.h"
#include "platform/sql/text_rows.h"

namespace quelt::client::sqldriver {

class driverReader final : public platform::sql::DriverRows, public platform::sql::TextRows {
 public:
  explicit driverReader(std::unique_ptr<quelt::IReader> reader) : reader_(std::move(reader)) {}

  std::vector<std::string> Columns() const override;
  // The column type's name: "BIGINT", "DECIMAL(10,2)", ...
  std::string ColumnTypeDatabaseTypeName(size_t index) const override;
  std::optional<platform::sql::ScanType> ColumnTypeScanType(size_t index) const override;
  // Fails with the result reader's error, or "expect <slots> columns, but get <entries>".
  Result<bool> Next(std::vector<platform::sql::Value>& dest) override;
  Result<void> Close() override { return reader_->Close(); }
  bool OffersText() const override { return reader_->OffersText(); }
  size_t RowsHint() const override { return reader_->RowsHint(); }
  // The record's fields as they are stored; the null marker is a NULL.
  Result<bool> NextText(std::vector<platform::sql::TextCell>& cells) override;

 private:
  const std::unique_ptr<quelt::IReader> reader_;
  std::vector<std::string_view> fields_;  // reused for every record
};

}  // namespace quelt::client::sqldriver
