// Long to wide time series. A long frame has a time field, string fields that name the series
// (one row per point of each series), and value fields; the wide frame has one time field with
// each distinct time once, ascending, and one field per value field and series, labelled with
// the series' string values (a null string leaves its label out). A point a series lacks at some
// time is filled by the fill mode: the series' previous value (null before its first), null, or
// a fixed number (null for fields that are not numbers or booleans).
#pragma once

#include <optional>

#include "common/result.h"
#include "platform/frames/fill_missing.h"
#include "platform/frames/frame.h"

namespace quelt::platform::sqlds {

// True when the frame has a time field, at least one string field and at least one number or
// boolean field: the shape LongToWide converts.
bool IsLongTimeSeries(const frames::Frame& frame);

// The wide form of a long frame. Rows need not be sorted by time (they are ordered here, keeping
// the order of equal times; a later point of a series at the same time wins). Fails when the
// frame is not long or a time is null. Without a fill mode, missing points are null.
Result<frames::Frame> LongToWide(const frames::Frame& frame,
                                 std::optional<frames::FillMissing> fill);

}  // namespace quelt::platform::sqlds
