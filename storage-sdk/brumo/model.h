// Request and response records of the two storage operations, the storage error record, and the
// decoders that fill them from response headers and bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quelt::storage_sdk::brumo {

// Response headers with a value, names lower-cased and stripped of a leading "x-amz-" or
// "x-brumo-"; values in the order received.
using ResponseHeaderMap = std::map<std::string, std::vector<std::string>>;

// Raw response headers as received: names in their own letter case, in order.
using RawHeaders = std::vector<std::pair<std::string, std::string>>;

// The part every response record carries.
struct BaseModel {
  int StatusCode = 0;
  std::string RequestId;
  ResponseHeaderMap ResponseHeaders;
};

// A byte stream that must be closed. Read fills up to `size` bytes and answers how many; 0 means
// the end of the stream. After a failed Read every further Read fails the same way.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual Result<void> Close() = 0;
};

struct ListObjsInput {
  std::string Prefix;
  int MaxKeys = 0;
  std::string Delimiter;
  std::string Origin;
  std::string RequestHeader;
  std::string EncodingType;
};

struct ListObjectsInput {
  std::string Bucket;
  std::string Marker;
  brumo::ListObjsInput ListObjsInput;
};

struct Owner {
  std::string ID;
  std::string DisplayName;
};

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Content {
  brumo::Owner Owner;
  std::string ETag;
  std::string Key;
  Timestamp LastModified{};
  int64_t Size = 0;
  std::string StorageClass;
};

struct ListObjectsOutput {
  brumo::BaseModel BaseModel;
  std::string Name;
  std::string Prefix;
  std::string Marker;
  std::string NextMarker;
  int MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::vector<Content> Contents;
  std::vector<std::string> CommonPrefixes;
  std::string EncodingType;
  std::string Location;
};

struct GetObjectMetadataInput {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string Origin;
  std::string RequestHeader;
  std::string SSECHeader;
};

// Only Bucket and Key are sent; the other fields exist for callers that build full records.
struct GetObjectInput {
  brumo::GetObjectMetadataInput GetObjectMetadataInput;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string AcceptEncoding;
  std::optional<Timestamp> IfUnmodifiedSince;
  std::optional<Timestamp> IfModifiedSince;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  std::string ImageProcess;
  std::string ResponseCacheControl;
  std::string ResponseContentDisposition;
  std::string ResponseContentEncoding;
  std::string ResponseContentLanguage;
  std::string ResponseContentType;
  std::string ResponseExpires;
};

struct GetObjectOutput {
  brumo::BaseModel BaseModel;
  int64_t ContentLength = -1;  // -1 when the answer gave none
  std::string ContentType;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentDisposition;
  std::string CacheControl;
  std::string ETag;
  std::string LastModified;  // as sent, an HTTP date
  std::string Expires;
  std::string StorageClass;
  std::string VersionId;
  std::string Expiration;
  std::map<std::string, std::string> Metadata;  // user metadata, "meta-" removed
  // The open body; the caller reads it and must close it.
  std::unique_ptr<ReadCloser> Body;
};

// An error answer of the service.
struct BrumoError {
  brumo::BaseModel BaseModel;
  std::string Status;  // status line text, e.g. "404 Not Found"
  std::string Code;
  std::string Message;
  std::string Resource;
  std::string HostId;

  // "brumo: service returned error: Status=.., Code=.., Message=.., RequestId=.."
  std::string Error() const;
};

// The map of a response's headers after prefix removal, and the base fields from it.
ResponseHeaderMap cleanHeaders(const RawHeaders& headers);
BaseModel baseModelFrom(int statusCode, const RawHeaders& headers);

// Fills a BrumoError from an answer's status, headers and whole body.
BrumoError brumoErrorFrom(int statusCode, std::string status, const RawHeaders& headers,
                          std::string_view body);

// Decodes a listing body; the error text is the decoder's.
Result<void> decodeListObjects(std::string_view body, ListObjectsOutput* output);

// Fills the metadata fields of a download answer from its headers.
void fillObjectMetadata(const ResponseHeaderMap& headers, GetObjectOutput* output);

}  // namespace quelt::storage_sdk::brumo
