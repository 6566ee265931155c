// One opened connection of the driver: a job client of its own, and the settings it was opened
// with. Each statement runs as one job; there are no transactions and no prepared statements.
#pragma once

#include <memory>

#include "client/quelt/config.h"
#include "client/quelt/quelt.h"
#include "platform/sql/driver.h"

namespace quelt::client::sqldriver {

// What a statement without rows reports: nothing, as the service counts no rows for it.
class emptyResult final : public platform::sql::ExecResult {
 public:
  Result<int64_t> LastInsertId() const override {
    return Fail("the service reports no inserted identifier");
  }
  Result<int64_t> RowsAffected() const override {
    return Fail("the service reports no count of affected rows");
  }
};

class connection final : public platform::sql::Conn {
 public:
  connection(std::shared_ptr<const quelt::Quelt> quelt, std::shared_ptr<const quelt::Config> config)
      : quelt_(std::move(quelt)), config_(std::move(config)) {}

  // Binds the arguments, runs the statement and returns a cursor over its result. The context
  // is not consulted: a statement runs until its job ends.
  Result<std::unique_ptr<platform::sql::DriverRows>> QueryContext(
      const Context& context, std::string_view query,
      const std::vector<platform::sql::NamedValue>& args) override;
  Result<std::unique_ptr<platform::sql::ExecResult>> ExecContext(
      const Context& context, std::string_view query,
      const std::vector<platform::sql::NamedValue>& args) override;
  // Positional binding only: named placeholders are not looked at.
  Result<std::unique_ptr<platform::sql::ExecResult>> Exec(
      std::string_view query, const std::vector<platform::sql::Value>& args);
  // No transactions and no prepared statements: no object and no error.
  std::nullptr_t Begin() const { return nullptr; }
  std::nullptr_t Prepare(std::string_view) const { return nullptr; }
  Result<void> Close() override { return Ok(); }

  const quelt::Config& config() const { return *config_; }

 private:
  Result<std::unique_ptr<platform::sql::ExecResult>> exec(const Context& context,
                                                          const std::string& query);

  const std::shared_ptr<const quelt::Quelt> quelt_;
  const std::shared_ptr<const quelt::Config> config_;
};

}  // namespace quelt::client::sqldriver
