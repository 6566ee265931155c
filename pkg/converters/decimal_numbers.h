// DECIMAL columns as float64 numbers, for data sources that want to graph and alert on them. A
// float64 keeps about 15 significant digits: a value with more is rounded, and the frame gets one
// warning notice for its column.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/sqlds/converter.h"

namespace quelt::pkg::converters {

// The digits of a decimal text from its first non-zero digit to its last non-zero one ("0.0120"
// has 2, "100" has 1, "0" has 0); an exponent is not counted.
size_t SignificantDigits(std::string_view text);

// Digits a float64 always carries exactly from decimal text to binary and back.
inline constexpr size_t kFloat64Digits = 15;

// A DECIMAL column (by the same pattern as the text converter) as a nullable float64 field, on
// both the holder path and the text path. A text that is not a number fails with "Invalid decimal
// value:" and the text.
platform::sqlds::Converter DecimalNumberConverter();

// QueltComputeConverters with DecimalNumberConverter ahead of the others: made once.
const std::vector<platform::sqlds::Converter>& QueltDecimalNumberConverters();

}  // namespace quelt::pkg::converters
