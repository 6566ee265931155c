/*
 * Turns a region into a storage endpoint and client, and a result path into the objects a query
 * should read. ListQueryResultObjs joins the parts: it lists the prefix, looks up the query
 * identifier only if something was listed, and hands both to the selection. Each request is
 * preceded by a bucket check, so a malformed path costs no traffic. Failures of listing and
 * fetching reach the caller, while a failed identifier lookup is only logged and becomes an empty
 * string. The Brumo methods keep no state between calls, so a listing can be repeated.
 */
#include "client/brumo/brumo.h"

#include "cloud-sdk/core/endpoints.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "storage-sdk/brumo/endpoint.h"
#include "storage-sdk/brumo/listing_pages.h"
#include "storage-sdk/brumo/transport.h"

namespace quelt::client::brumo {
namespace {

constexpr std::string_view kScheme = "brumo://";
// A limit for one request, not for the listing: 2500 objects take at least three requests.
constexpr int kPageSize = 1000;

// Compares ASCII ranges directly, so the locale has no say in what a valid bucket name is.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The cause's text behind `prefix`; a storage error record stays attached.
Error wrap(std::string_view prefix, const Error& cause) {
  std::string message = std::string(prefix) + cause.message();
  // Without this copy a caller would get the text alone and could no longer inspect the storage
  // error.
  if (const auto* detail = cause.As<storage_sdk::brumo::BrumoError>()) {
    return Error(std::move(message), *detail);
  }
  return Error(std::move(message));
}

}  // namespace

Result<std::string> StorageEndpoint(std::string_view region) {
  // The override is taken before the region is looked at, so a region that would otherwise be
  // refused passes when the variable is set.
  if (const char* override = std::getenv(kStorageEndpointVariable);
      override != nullptr && *override != '\0') {
    return std::string(override);
  }
  if (region == kOwnDomainRegion) return std::string(kOwnDomainEndpoint);
  return cloud_sdk::core::RegionalEndpoint(kStorageHostLabel, region);
}

Result<void> CheckStorageEndpoint(std::string_view region) {
  auto endpoint = StorageEndpoint(region);
  if (!endpoint) return Fail("new brumo client error:" + endpoint.error().message());
  // Parses the address only; no client is made and no request is sent.
  if (auto parsed = storage_sdk::brumo::parseEndpoint(*endpoint); !parsed) {
    return Fail("new brumo client error:" + parsed.error().message());
  }
  return {};
}

Result<std::unique_ptr<storage_sdk::brumo::BrumoClient>> NewBrumoClient(
    const Config& config, const logutils::Logger& logger) {
  auto endpoint = StorageEndpoint(config.Region);
  // A bad endpoint and a failed client construction end in the same result, so the branch below
  // gives both the same prefix and log line.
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

Result<void> CheckBucket(std::string_view bucket) {
  // The length test comes first because front() and back() must not be called on an empty view.
  bool valid = bucket.size() >= 3 && bucket.size() <= 63 && isLowerAlnum(bucket.front()) &&
               isLowerAlnum(bucket.back()) && bucket.find("..") == std::string_view::npos;
  // Once false, valid stays false: "My-bkt" passes the length test but fails on its capital
  // letter.
  for (const char c : bucket) valid = valid && (isLowerAlnum(c) || c == '.' || c == '-');
  if (!valid) return Fail("invalid bucket name in result path: " + std::string(bucket));
  return Ok();
}

Brumo::Brumo(std::shared_ptr<const Config> config, std::unique_ptr<IBrumoClient> client,
             const logutils::Logger& logger)
    : config_(std::move(config)), client_(std::move(client)), logger_(logger) {}

Result<std::vector<Content>> Brumo::ListObjs(std::string_view path) const {
  auto [bucket, prefix] = BucketAndPrefix(path);
  if (auto valid = CheckBucket(bucket); !valid) {
    logger_.Info(valid.error().message());
    return Fail(valid.error());
  }
  // The bucket is moved into the request, so it must not be used after this line. No marker is
  // set, which makes the first request start at the first page.
  ListObjectsInput input{.Bucket = std::move(bucket)};
  input.ListObjsInput.Prefix = std::move(prefix);
  input.ListObjsInput.MaxKeys = kPageSize;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Content> objects;
  // Remembers the walk so far, so it has to live outside the loop.
  storage_sdk::brumo::ListingPages pages;
  while (true) {
    auto page = client_->ListObjects(&input);
    if (!page) {
      Error error = wrap("list brumo objs error:", page.error());
      logger_.Info(error.message());
      return Fail(std::move(error));
    }
    // An empty page ends the walk even if it is marked truncated. It is tested before the marker,
    // so an empty page without one is no error.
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
    // Leaving here, ahead of the guard, means that only markers about to be sent are checked; a
    // listing of one page never reaches it.
    if (!page->IsTruncated) break;
    // A marker that comes back, or pages without end, would keep the walk going for ever.
    if (auto next = pages.Next(input.Marker); !next) {
      Error error = wrap("list brumo objs error:", next.error());
      logger_.Info(error.message());
      return Fail(std::move(error));
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.Info(fmt::format("Get objects total cost: {}ms", elapsed.count()));
  return objects;
}

std::string Brumo::GetQueryId(std::string_view path) const {
  const auto [bucket, prefix] = BucketAndPrefix(path);
  if (auto valid = CheckBucket(bucket); !valid) {
    logger_.Info("fetch metadata.json file error:" + valid.error().message());
    return "";
  }
  GetObjectInput input;
  input.GetObjectMetadataInput.Bucket = bucket;
  input.GetObjectMetadataInput.Key = prefix + "/" + std::string(kMetadataName);
  auto object = client_->GetObject(&input);
  if (!object) {
    logger_.Info("fetch metadata.json file error:" + object.error().message());
    return "";
  }
  // The size limit keeps an unexpectedly large object from being read whole into memory.
  auto text = storage_sdk::brumo::readAll(
      *object->Body, kMaxMetadataBytes,
      fmt::format("{} larger than {} bytes", kMetadataName, kMaxMetadataBytes));
  if (!text) {
    logger_.Info("read metadata.json file error:" + text.error().message());
    return "";
  }
  auto metadata = DecodeQueryMetaData(*text);
  if (!metadata) {
    logger_.Info("json metadata.json file error:" + metadata.error().message());
    return "";
  }
  return metadata->QueryId;
}

Result<std::vector<Content>> Brumo::ListQueryResultObjs(std::string_view path) const {
  auto listed = ListObjs(path);
  if (!listed) return Fail(listed.error());
  // With nothing listed there is nothing to select, so the metadata request is saved.
  if (listed->empty()) return listed;
  return SelectQueryResultObjs(std::move(*listed), GetQueryId(path));
}

Result<GetObjectOutput> Brumo::GetObject(std::string_view bucket, std::string_view key) const {
  if (auto valid = CheckBucket(bucket); !valid) {
    logger_.Info(valid.error().message());
    return Fail(valid.error());
  }
  GetObjectInput input;
  input.GetObjectMetadataInput.Bucket = std::string(bucket);
  input.GetObjectMetadataInput.Key = std::string(key);
  auto object = client_->GetObject(&input);
  if (!object) {
    Error error = wrap("get brumo obj error:", object.error());
    logger_.Info(error.message());
    return Fail(std::move(error));
  }
  // Moved, not copied: the open body passes to the caller, who has to close it.
  return std::move(*object);
}

}  // namespace quelt::client::brumo
