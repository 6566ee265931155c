// metadata.json comes from object storage: decoding any text must not crash, and whatever it
// holds, the metadata object is never chosen as result data while the query's own objects are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/brumo/query_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client::brumo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metadata = DecodeQueryMetaData(text);
  const std::string queryId = metadata ? metadata->QueryId : "";

  std::vector<quelt::storage_sdk::brumo::Content> listed;
  const std::vector<std::string> keys = {"r/metadata.json",  "r/part-" + queryId + ".csv",
                                         "r/" + queryId,     "r/" + queryId + "/metadata.json",
                                         "r//metadata.json", "r/metadata.json.csv"};
  for (const std::string& key : keys) {
    listed.push_back({.Key = key, .Size = 1});
  }
  listed.push_back({.Key = "r/empty-" + queryId + ".csv", .Size = 0});

  const auto chosen = SelectQueryResultObjs(listed, queryId);
  bool ownObject = false;
  for (const auto& object : chosen) {
    if (object.Key.ends_with("/metadata.json")) std::abort();
    if (object.Size <= 0 || object.Key.find(queryId) == std::string::npos) std::abort();
    ownObject = ownObject || object.Key == "r/part-" + queryId + ".csv";
  }
  if (!ownObject) std::abort();
  return 0;
}
