// Finds a finished job's result objects in object storage and fetches them one at a time.
//
// A result path is "brumo://" + bucket + "/" + prefix. Under the prefix the service leaves
// "metadata.json", whose "queryId" names the query, and the delimited text objects whose names
// contain that identifier. Brumo lists the prefix, keeps the non-empty objects of the query in
// listing order (never a metadata object), and opens single objects for the multi-object reader.
// The bucket of a path must be a DNS-style name, so that it can only ever name a bucket of the
// storage service.
//
// Failures are logged at Info level to the client library's logger and returned with the same
// text ("list brumo objs error:" + cause, and so on). A Brumo belongs to one result read and is
// used by one thread; the storage client below it may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/brumo/query_metadata.h"
#include "client/logutils/log.h"
#include "common/result.h"
#include "storage-sdk/brumo/client.h"

namespace quelt::client::brumo {

using storage_sdk::brumo::Content;
using storage_sdk::brumo::GetObjectInput;
using storage_sdk::brumo::GetObjectOutput;
using storage_sdk::brumo::ListObjectsInput;
using storage_sdk::brumo::ListObjectsOutput;

// The storage settings of one data source.
struct Config {
  std::string Region;
  std::string ProjectId;
  std::string AccessKey;
  std::string SecretKey;
};

// Storage endpoints: "https://brumo." + region + "." + the cloud's regional domain (built where
// every regional endpoint is), except the region with a domain of its own.
// QUELT_STORAGE_ENDPOINT, when set and not empty, replaces the built endpoint (private
// deployments and local tests).
inline constexpr std::string_view kStorageHostLabel = "brumo";
inline constexpr std::string_view kOwnDomainRegion = "cn-north-7";
inline constexpr std::string_view kOwnDomainEndpoint = "https://brumo.cn-north-7.ormelo-ulanqab.cn";
inline constexpr const char* kStorageEndpointVariable = "QUELT_STORAGE_ENDPOINT";

// Fails for a region that is not a host name fragment, which could move the host elsewhere.
Result<std::string> StorageEndpoint(std::string_view region);

// Checks the storage endpoint of a region as a storage client would when it is made, failing
// with the same "new brumo client error:" text (for example for an http:// override). Lets a
// query refuse storage it could not read before it starts a job.
Result<void> CheckStorageEndpoint(std::string_view region);

// The two storage operations Brumo needs.
class IBrumoClient {
 public:
  virtual ~IBrumoClient() = default;
  virtual Result<GetObjectOutput> GetObject(const GetObjectInput* input) const = 0;
  virtual Result<ListObjectsOutput> ListObjects(const ListObjectsInput* input) const = 0;
};

// IBrumoClient over one BrumoClient, passing each call on unchanged, under the context of the
// query it serves: its end stops a request in flight, its retries and its body.
class brumoClientInner final : public IBrumoClient {
 public:
  explicit brumoClientInner(std::unique_ptr<storage_sdk::brumo::BrumoClient> client,
                            Context context = Context::Background())
      : client_(std::move(client)), context_(std::move(context)) {}
  Result<GetObjectOutput> GetObject(const GetObjectInput* input) const override {
    return client_->GetObject(input, context_);
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput* input) const override {
    return client_->ListObjects(input, context_);
  }

 private:
  const std::unique_ptr<storage_sdk::brumo::BrumoClient> client_;
  const Context context_;
};

// A storage client for the configured region with the default settings. Fails with
// "new brumo client error:" + cause.
Result<std::unique_ptr<storage_sdk::brumo::BrumoClient>> NewBrumoClient(
    const Config& config, const logutils::Logger& logger = logutils::DefaultLogger());

// Splits a result path: a leading "brumo://" (exactly so) is removed; the bucket runs up to the
// first "/" and the prefix is everything after it, further slashes included.
std::pair<std::string, std::string> BucketAndPrefix(std::string_view path);
std::string Bucket(std::string_view path);

// A bucket name of 3 to 63 lower-case letters, digits, "." and "-" that starts and ends with a
// letter or digit and has no two dots in a row; otherwise fails with "invalid bucket name in
// result path: " + bucket.
Result<void> CheckBucket(std::string_view bucket);

class Brumo {
 public:
  // `logger` must outlive the Brumo.
  Brumo(std::shared_ptr<const Config> config, std::unique_ptr<IBrumoClient> client,
        const logutils::Logger& logger = logutils::DefaultLogger());

  // Every object under the path's prefix, in listing order, read in pages of 1000. An invalid
  // bucket fails (CheckBucket) before any request; a listing that repeats a marker or goes on
  // past 100000 pages fails ("list brumo objs error:" + the page guard's text).
  Result<std::vector<Content>> ListObjs(std::string_view path) const;

  // The "queryId" of the path's metadata object; empty when it cannot be fetched, read (or is
  // larger than kMaxMetadataBytes) or decoded, or names none. Never fails.
  std::string GetQueryId(std::string_view path) const;

  // SelectQueryResultObjs of the listing and the query identifier: the non-empty objects of the
  // query that are no metadata object, in listing order; with no query identifier every such
  // object under the prefix.
  Result<std::vector<Content>> ListQueryResultObjs(std::string_view path) const;

  // The object with its body open for the caller to read and close. An invalid bucket fails
  // (CheckBucket) before any request.
  Result<GetObjectOutput> GetObject(std::string_view bucket, std::string_view key) const;

  const Config& config() const { return *config_; }

 private:
  const std::shared_ptr<const Config> config_;
  const std::unique_ptr<IBrumoClient> client_;
  const logutils::Logger& logger_;
};

}  // namespace quelt::client::brumo
