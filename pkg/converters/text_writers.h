// The Quelt converters' direct path: for each type of the service, a writer that parses a
// result value from its stored text straight into the field, by the result reader's own rules
// and with its error texts, so a value never passes through records, plain values or holders.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/sqlds/converter.h"

namespace quelt::pkg::converters {

// The writer factory of the converter named `key` ("BIGINT", "DECIMAL", ...); empty for a key
// the service does not have.
std::function<std::unique_ptr<platform::sqlds::TextFieldWriter>()> TextWriterFor(
    std::string_view key);

}  // namespace quelt::pkg::converters
