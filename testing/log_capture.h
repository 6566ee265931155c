// A host-logger sink that keeps every line written to it, parsed, for tests to inspect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hostlog/logger.h"

namespace quelt::testing {

class CaptureSink : public platform::hostlog::Sink {
 public:
  void WriteLine(std::string_view line) override { lines.push_back(nlohmann::json::parse(line)); }
  // The messages of the lines at `level`, in order.
  std::vector<std::string> Messages(std::string_view level = "info") const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line["@level"] == level) out.push_back(line["@message"]);
    }
    return out;
  }
  std::vector<nlohmann::json> lines;
};

}  // namespace quelt::testing
