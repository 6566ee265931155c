#include "client/brumo/brumo.h"

#include "cloud-sdk/core/endpoints.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json_reader.h"

namespace quelt::client::brumo {
namespace {

constexpr std::string_view kScheme = "brumo://";
constexpr int kPageSize = 1000;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The "queryId" member: matched exactly, or failing that without regard to letter case.
Result<QueryMetaData> decodeQueryMetaData(std::string_view text) {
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

// The cause's text behind `prefix`; a storage error record stays attached.
Error wrap(std::string_view prefix, const Error& cause) {
  std::string message = std::string(prefix) + cause.message();
  if (const auto* detail = cause.As<storage_sdk::brumo::BrumoError>()) {
    return Error(std::move(message), *detail);
  }
  return Error(std::move(message));
}

}  // namespace

Result<std::string> StorageEndpoint(std::string_view region) {
  if (const char* override = std::getenv(kStorageEndpointVariable);
      override != nullptr && *override != '\0') {
    return std::string(override);
  }
  if (region == kOwnDomainRegion) return std::string(kOwnDomainEndpoint);
  return cloud_sdk::core::RegionalEndpoint(kStorageHostLabel, region);
}

Result<std::unique_ptr<storage_sdk::brumo::BrumoClient>> NewBrumoClient(
    const Config& config, const logutils::Logger& logger) {
  auto endpoint = StorageEndpoint(config.Region);
  auto client =
      endpoint ? storage_sdk::brumo::BrumoClient::New(config.AccessKey, config.SecretKey, *endpoint)
               : Fail(endpoint.error());
  if (!client) {
    const std::string message = "new brumo client error:" + client.error().message();
    logger.Info(message);
    return Fail(message);
  }
  return std::move(*client);
}

std::pair<std::string, std::string> BucketAndPrefix(std::string_view path) {
  if (path.starts_with(kScheme)) path.remove_prefix(kScheme.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string Bucket(std::string_view path) { return BucketAndPrefix(path).first; }

Brumo::Brumo(std::shared_ptr<const Config> config, std::unique_ptr<IBrumoClient> client,
             const logutils::Logger& logger)
    : config_(std::move(config)), client_(std::move(client)), logger_(logger) {}

Result<std::vector<Content>> Brumo::ListObjs(std::string_view path) const {
  auto [bucket, prefix] = BucketAndPrefix(path);
  ListObjectsInput input{.Bucket = std::move(bucket)};
  input.ListObjsInput.Prefix = std::move(prefix);
  input.ListObjsInput.MaxKeys = kPageSize;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Content> objects;
  while (true) {
    auto page = client_->ListObjects(&input);
    if (!page) {
      Error error = wrap("list brumo objs error:", page.error());
      logger_.Info(error.message());
      return Fail(std::move(error));
    }
    if (page->Contents.empty()) break;
    // Without a marker the next request would start again at the first page, for ever.
    if (page->IsTruncated && page->NextMarker.empty()) {
      const std::string message =
          "list brumo objs error:truncated listing page carries no NextMarker";
      logger_.Info(message);
      return Fail(message);
    }
    input.Marker = page->NextMarker;
    for (auto& content : page->Contents) objects.push_back(std::move(content));
    if (!page->IsTruncated) break;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.Info(fmt::format("Get objects total cost: {}ms", elapsed.count()));
  return objects;
}

std::string Brumo::GetQueryId(std::string_view path) const {
  const auto [bucket, prefix] = BucketAndPrefix(path);
  GetObjectInput input;
  input.GetObjectMetadataInput.Bucket = bucket;
  input.GetObjectMetadataInput.Key = prefix + "/metadata.json";
  auto object = client_->GetObject(&input);
  if (!object) {
    logger_.Info("fetch metadata.json file error:" + object.error().message());
    return "";
  }
  auto text = storage_sdk::brumo::readAll(*object->Body);
  if (!text) {
    logger_.Info("read metadata.json file error:" + text.error().message());
    return "";
  }
  auto metadata = decodeQueryMetaData(*text);
  if (!metadata) {
    logger_.Info("json metadata.json file error:" + metadata.error().message());
    return "";
  }
  return metadata->QueryId;
}

Result<std::vector<Content>> Brumo::ListQueryResultObjs(std::string_view path) const {
  auto listed = ListObjs(path);
  if (!listed) return Fail(listed.error());
  if (listed->empty()) return listed;
  const std::string queryId = GetQueryId(path);
  std::vector<Content> objects;
  for (auto& content : *listed) {
    if (content.Size <= 0) continue;
    if (!queryId.empty() && content.Key.find(queryId) == std::string::npos) continue;
    objects.push_back(std::move(content));
  }
  return objects;
}

Result<GetObjectOutput> Brumo::GetObject(std::string_view bucket, std::string_view key) const {
  GetObjectInput input;
  input.GetObjectMetadataInput.Bucket = std::string(bucket);
  input.GetObjectMetadataInput.Key = std::string(key);
  auto object = client_->GetObject(&input);
  if (!object) {
    Error error = wrap("get brumo obj error:", object.error());
    logger_.Info(error.message());
    return Fail(std::move(error));
  }
  return std::move(*object);
}

}  // namespace quelt::client::brumo
