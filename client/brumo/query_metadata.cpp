#include "client/brumo/query_metadata.h"

#include <fmt/format.h>

#include "common/json_reader.h"

namespace quelt::client::brumo {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<QueryMetaData> DecodeQueryMetaData(std::string_view text) {
  auto document = ReadJson(text);
  if (!document) return Fail(document.error());
  if (!document->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into QueryMetaData", JsonKind(*document)));
  }
  auto member = document->find("queryId");
  if (member == document->end()) {
    for (auto it = document->begin(); it != document->end(); ++it) {
      if (equalFold(it.key(), "queryId")) {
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
  return key.substr(slash == std::string_view::npos ? 0 : slash + 1) == kMetadataName;
}

std::vector<storage_sdk::brumo::Content> SelectQueryResultObjs(
    std::vector<storage_sdk::brumo::Content> listed, std::string_view queryId) {
  std::vector<storage_sdk::brumo::Content> objects;
  for (auto& content : listed) {
    if (content.Size <= 0 || IsMetadataObject(content.Key)) continue;
    if (!queryId.empty() && content.Key.find(queryId) == std::string::npos) continue;
    objects.push_back(std::move(content));
  }
  return objects;
}

}  // namespace quelt::client::brumo
