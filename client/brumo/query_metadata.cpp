/*
 * Decodes the JSON object that names a query and picks the listed objects that hold its rows. The
 * decoded identifier serves as the filter of the selection, and an empty one turns that filter
 * off.
 */
#include "client/brumo/query_metadata.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"

namespace quelt::client::brumo {

Result<QueryMetaData> DecodeQueryMetaData(std::string_view text) {
  auto document = ReadJson(text);
  if (!document) return Fail(document.error());
  if (!document->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into QueryMetaData", JsonKind(*document)));
  }
  // An exact match wins wherever it stands: {"queryid":"x","queryId":"exact"} gives "exact". Only
  // without one is the first member that differs in letter case taken.
  auto member = document->find("queryId");
  if (member == document->end()) {
    for (auto it = document->begin(); it != document->end(); ++it) {
      if (EqualFold(it.key(), "queryId")) {
        member = it;
        break;
      }
    }
  }
  QueryMetaData metadata;
  if (member == document->end() || member->is_null()) return metadata;
  if (!member->is_string()) {
    return Fail(fmt::format("json: cannot unmarshal {} into QueryMetaData.queryId of type string",
                            JsonKind(*member)));
  }
  metadata.QueryId = member->get<std::string>();
  return metadata;
}

bool IsMetadataObject(std::string_view key) {
  const size_t slash = key.rfind('/');
  // A key without a slash is compared whole; "a/metadata.json/" has an empty last segment and does
  // not match.
  return key.substr(slash == std::string_view::npos ? 0 : slash + 1) == kMetadataName;
}

std::vector<storage_sdk::brumo::Content> SelectQueryResultObjs(
    std::vector<storage_sdk::brumo::Content> listed, std::string_view queryId) {
  std::vector<storage_sdk::brumo::Content> objects;
  for (auto& content : listed) {
    if (content.Size <= 0 || IsMetadataObject(content.Key)) continue;
    if (!queryId.empty() && content.Key.find(queryId) == std::string::npos) continue;
    // Moving is possible because listed is the function's own copy.
    objects.push_back(std::move(content));
  }
  return objects;
}

}  // namespace quelt::client::brumo
