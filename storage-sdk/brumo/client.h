// BrumoClient: the REST client of the Brumo object storage service, which speaks the Amazon S3
// dialect with version-2 signatures. It lists the objects of a bucket page by page and downloads
// objects as streams, retrying transient failures and following redirects.
//
// A client is built once and then only read; its calls may run on several threads at once. It
// owns its connection pool; bodies it hands out stay valid after the client is gone.
//
// It speaks https only and follows a redirect only to the storage service's own hosts (see
// redirect.h); a listing page is read into memory only up to kMaxListingPageBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage-sdk/brumo/model.h"
#include "storage-sdk/brumo/signer.h"
#include "storage-sdk/brumo/transport.h"

namespace quelt::storage_sdk::brumo {

// The product token and version the client sends as "User-Agent".
inline constexpr std::string_view kUserAgent = "brumo-sdk-cpp/3.23.12";

// A listing page larger than this fails ("brumo: listing page larger than 16 MiB"); a page of
// 1000 keys of 1 KiB each is well under it.
inline constexpr size_t kMaxListingPageBytes = 16 << 20;
// Of an error answer's body, at most this much is read; a longer one decodes as an empty body.
inline constexpr size_t kMaxErrorBodyBytes = 1 << 20;

struct Config {
  std::string endpoint;  // as given, trimmed
  brumo::urlHolder urlHolder;
  std::string signature = "v2";
  bool pathStyle = false;
  std::string region = "region";
  std::chrono::milliseconds connectTimeout{60'000};
  std::chrono::milliseconds socketTimeout{60'000};
  std::chrono::milliseconds finalTimeout{600'000};
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds idleConnTimeout{0};
  // A body must move at least bodyMinProgress bytes per bodyIdleTimeout of waiting (transport.h).
  std::chrono::milliseconds bodyIdleTimeout{300'000};
  size_t bodyMinProgress = 16 * 1024;
  int maxRetryCount = 3;
  int maxRedirectCount = 3;
  int maxConnsPerHost = 1000;
  bool disableKeepAlive = false;
  bool enableCompression = false;
  std::string userAgent;

  // Seams for tests and private deployments; the defaults are the real clock, sleep and
  // randomness, and the platform's certificate authorities. Without a sleep of its own, the
  // pause before a retry is a wait on the request's context, which a cancel ends at once.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
  std::string caFile;
  std::vector<std::string> resolve;  // libcurl "host:port:address" pins
};

// An optional setting applied by New after the defaults.
using configurer = std::function<void(Config&)>;

configurer WithSocketTimeout(std::chrono::milliseconds timeout);
configurer WithConnectTimeout(std::chrono::milliseconds timeout);
configurer WithHeaderTimeout(std::chrono::milliseconds timeout);
configurer WithBodyIdleLimit(std::chrono::milliseconds timeout, size_t minProgress);
configurer WithClock(std::function<std::chrono::system_clock::time_point()> clock);
configurer WithSleep(std::function<void(std::chrono::nanoseconds)> sleep);
configurer WithRandom(std::function<double()> random);
configurer WithCaFile(std::string caFile);
configurer WithResolve(std::vector<std::string> entries);
configurer WithPathStyle(bool pathStyle);

// A request as prepared for one attempt.
struct PreparedRequest {
  std::string method;
  std::string url;
  std::string canonicalResource;
  HeaderList headers;  // "Host", "Date", any extra ones, and "Authorization" when signed
};

class BrumoClient {
 public:
  // Fails with "endpoint is not set" for an endpoint that is empty after trimming, and with
  // "brumo: endpoint must use https: ..." for an endpoint of another scheme (endpoint.h). Keys
  // are trimmed; with either one empty, requests go unsigned.
  static Result<std::unique_ptr<BrumoClient>> New(std::string_view accessKey,
                                                  std::string_view secretKey,
                                                  std::string_view endpoint,
                                                  const std::vector<configurer>& options = {});

  // One page of the objects under the input's prefix. Fails with "ListObjectsInput is nil",
  // "Bucket is empty", a sending failure's text, the text of a BrumoError (carried as the error's
  // detail), a refused redirect, "brumo: listing page larger than 16 MiB" or the listing
  // decoder's text.
  // `context` ends the request, its retries and the reading of its body (transport.h).
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput* input,
                                        const Context& context = Context::Background()) const;

  // The object, its body open for the caller to read and close. Fails with "GetObjectInput is
  // nil", "Bucket is empty", "Key is empty", a sending failure's text, a refused redirect or a
  // BrumoError's text.
  Result<GetObjectOutput> GetObject(const GetObjectInput* input,
                                    const Context& context = Context::Background()) const;

  // The URL, canonical resource and signed headers of one attempt; `headers` are the extra
  // request headers (a "Date" among them is kept).
  PreparedRequest prepareRequest(std::string_view method, std::string_view bucket,
                                 std::string_view key,
                                 const std::map<std::string, std::string>& params,
                                 HeaderList headers) const;

  const Config& config() const { return config_; }

 private:
  BrumoClient(Config config, std::string accessKey, std::string secretKey);

  // Sends the request with retries and redirects; a 2xx answer comes back with its body open. A
  // redirect the policy of redirect.h does not allow fails at once, before anything is sent.
  Result<HttpResponse> doAction(std::string_view method, std::string_view bucket,
                                std::string_view key,
                                const std::map<std::string, std::string>& params,
                                const HeaderList& headers, const Context& context) const;

  bool signs() const { return !accessKey_.empty() && !secretKey_.empty(); }
  void sign(PreparedRequest& request) const;

  const Config config_;
  const std::string accessKey_;
  const std::string secretKey_;
  const std::unique_ptr<Transport> transport_;
};

}  // namespace quelt::storage_sdk::brumo
