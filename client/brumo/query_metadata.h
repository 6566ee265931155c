// The metadata object of a result, and the choice of the objects that hold the result's rows.
//
// Under a result prefix the service leaves "metadata.json", whose "queryId" names the query,
// beside the delimited text objects whose names contain that identifier. The metadata object is
// never result data, whatever it holds: it is left out of the rows even when it cannot be read
// or names no query.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage-sdk/brumo/model.h"

namespace quelt::client::brumo {

inline constexpr std::string_view kMetadataName = "metadata.json";
// The service writes a few hundred bytes; anything far larger is no metadata object of its.
inline constexpr size_t kMaxMetadataBytes = size_t{1} << 20;

// The content of "metadata.json" that is read.
struct QueryMetaData {
  std::string QueryId;
};

// A JSON object whose "queryId" member (matched exactly, or failing that without regard to
// letter case) is text, null or absent (both give an empty identifier); other members are
// ignored. Fails with the JSON reader's text, or "json: cannot unmarshal <kind> into
// QueryMetaData" for another value and "json: cannot unmarshal <kind> into QueryMetaData.queryId
// of type string" for a member of another kind.
Result<QueryMetaData> DecodeQueryMetaData(std::string_view text);

// Whether `key` names a metadata object: its last segment is "metadata.json".
bool IsMetadataObject(std::string_view key);

// The objects that hold the query's rows, in listing order: those of positive size that are no
// metadata object and, when `queryId` is not empty, whose key contains it (case-sensitive).
std::vector<storage_sdk::brumo::Content> SelectQueryResultObjs(
    std::vector<storage_sdk::brumo::Content> listed, std::string_view queryId);

}  // namespace quelt::client::brumo
