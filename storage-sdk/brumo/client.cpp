/*
 * Lists buckets and fetches objects from an S3-style storage service over HTTP, with signed
 * requests, retries and checked redirects. New builds a client from an endpoint, two keys and
 * option functions that edit a Config. ListObjects and GetObject turn their input into query
 * parameters and headers and hand them to doAction, which has prepareRequest build and sign each
 * attempt and sends it through transport_. Signing comes after the headers it covers are set, so a
 * change to Host or Date calls for a new signature. Listings are read and decoded here, while an
 * object's body is passed on as an unread stream.
 */
#include "storage-sdk/brumo/client.h"

#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/metrics.h"
#include "common/text.h"
#include "common/time_text.h"
#include "storage-sdk/brumo/endpoint.h"
#include "storage-sdk/brumo/redirect.h"

namespace quelt::storage_sdk::brumo {

namespace {

// Requests to the storage service by operation ("list" of a bucket, "get" of an object) and
// answer: the HTTP status, or "error" when none came (connection, TLS, timeout).
metrics::CounterVec& storage_requests = metrics::Registry::Default().NewCounterVec(
    "quelt_storage_requests_total", "Requests sent to the result storage, by operation and answer",
    {"operation", "code"});

// "scheme://host[:port]" of an absolute URL, and the host[:port] alone.
std::string_view urlOrigin(std::string_view url) {
  const size_t hostStart = url.find("://");
  if (hostStart == std::string_view::npos) return {};
  const size_t end = url.find_first_of("/?#", hostStart + 3);
  return url.substr(0, end);
}
std::string_view urlHost(std::string_view url) {
  const std::string_view origin = urlOrigin(url);
  const size_t hostStart = origin.find("://");
  return hostStart == std::string_view::npos ? origin : origin.substr(hostStart + 3);
}

// Replaces the first header of that name, compared without case, in its place, or appends one.
// Going through this rather than emplace_back keeps a repeated Host or Date from being sent twice.
void setHeader(HeaderList& headers, std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (EqualFold(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void removeHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return EqualFold(header.first, name); });
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualFold(header.first, name)) return true;
  }
  return false;
}

// An empty result means either no such header or one with an empty value; callers can't tell the
// two apart.
std::string firstHeader(const RawHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

// Uses up the response body, so call it once and only when the response is being given up. If the
// body is too large or can't be read, the error is still built from the status and headers.
Error brumoErrorOf(HttpResponse& response) {
  auto body = readAll(*response.body, kMaxErrorBodyBytes, "error body too large");
  BrumoError error = brumoErrorFrom(response.statusCode, response.status, response.headers,
                                    body ? std::string_view(*body) : std::string_view());
  // The text is taken first because the next line moves the error it comes from.
  std::string text = error.Error();
  return Error(std::move(text), std::move(error));
}

}  // namespace

// Also sets the final timeout to ten times the value: 30 seconds here allows 300 seconds there.
configurer WithSocketTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Config& config) {
    config.socketTimeout = timeout;
    config.finalTimeout = timeout * 10;
  };
}
configurer WithConnectTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Config& config) { config.connectTimeout = timeout; };
}
configurer WithHeaderTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Config& config) { config.headerTimeout = timeout; };
}
configurer WithBodyIdleLimit(std::chrono::milliseconds timeout, size_t minProgress) {
  return [timeout, minProgress](Config& config) {
    config.bodyIdleTimeout = timeout;
    config.bodyMinProgress = minProgress;
  };
}
// The returned function copies the captured clock instead of moving it out, so one option can
// configure several clients. The options below do the same.
configurer WithClock(std::function<std::chrono::system_clock::time_point()> clock) {
  return [clock = std::move(clock)](Config& config) { config.clock = clock; };
}
configurer WithSleep(std::function<void(std::chrono::nanoseconds)> sleep) {
  return [sleep = std::move(sleep)](Config& config) { config.sleep = sleep; };
}
configurer WithRandom(std::function<double()> random) {
  return [random = std::move(random)](Config& config) { config.random = random; };
}
configurer WithCaFile(std::string caFile) {
  return [caFile = std::move(caFile)](Config& config) { config.caFile = caFile; };
}
configurer WithResolve(std::vector<std::string> entries) {
  return [entries = std::move(entries)](Config& config) { config.resolve = entries; };
}
configurer WithPathStyle(bool pathStyle) {
  return [pathStyle](Config& config) { config.pathStyle = pathStyle; };
}

// The transport is set up from config_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so config_ has to be declared before
// transport_.
BrumoClient::BrumoClient(Config config, std::string accessKey, std::string secretKey)
    : config_(std::move(config)),
      accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      transport_(NewCurlTransport({.connectTimeout = config_.connectTimeout,
                                   .socketTimeout = config_.socketTimeout,
                                   .headerTimeout = config_.headerTimeout,
                                   .finalTimeout = config_.finalTimeout,
                                   .bodyIdleTimeout = config_.bodyIdleTimeout,
                                   .bodyMinProgress = config_.bodyMinProgress,
                                   .maxIdleConns = config_.maxConnsPerHost,
                                   .caFile = config_.caFile,
                                   .resolve = config_.resolve})) {}

Result<std::unique_ptr<BrumoClient>> BrumoClient::New(std::string_view accessKey,
                                                      std::string_view secretKey,
                                                      std::string_view endpoint,
                                                      const std::vector<configurer>& options) {
  auto holder = parseEndpoint(endpoint);
  if (!holder) return Fail(holder.error());
  Config config;
  config.endpoint = std::string(TrimSpace(endpoint));
  config.urlHolder = std::move(*holder);
  // Options run in the order given, so a later one overrides an earlier one that sets the same
  // field.
  for (const auto& option : options) option(config);
  // A bucket name can't be put in front of an IP address as a subdomain. This comes after the
  // options, so WithPathStyle(false) has no effect for an IPv4 endpoint.
  if (isIPv4(config.urlHolder.host)) config.pathStyle = true;
  // The clock and random defaults fill in only what the options left unset.
  if (!config.clock) config.clock = [] { return std::chrono::system_clock::now(); };
  if (!config.random) {
    config.random = [] {
      // One engine per thread, so requests running at the same time share no generator state. The
      // values lie from 0 up to but not including 1.
      thread_local std::mt19937_64 engine{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
  return std::unique_ptr<BrumoClient>(new BrumoClient(
      std::move(config), std::string(TrimSpace(accessKey)), std::string(TrimSpace(secretKey))));
}

// Builds the address, then sets Host from it, adds a Date if the caller gave none, and signs last,
// since the signature is computed from the method, headers and resource as they stand.
PreparedRequest BrumoClient::prepareRequest(std::string_view method, std::string_view bucket,
                                            std::string_view key,
                                            const std::map<std::string, std::string>& params,
                                            HeaderList headers) const {
  RequestAddress address =
      buildRequestAddress(config_.urlHolder, config_.pathStyle, bucket, key, params);
  PreparedRequest request{.method = std::string(method),
                          .url = std::move(address.url),
                          .canonicalResource = std::move(address.canonicalResource),
                          .headers = std::move(headers)};
  setHeader(request.headers, "Host", std::string(urlHost(request.url)));
  if (!hasHeader(request.headers, "Date")) {
    request.headers.emplace_back("Date", FormatHttpDate(config_.clock()));
  }
  sign(request);
  return request;
}

void BrumoClient::sign(PreparedRequest& request) const {
  // Removed even when nothing is signed, so an Authorization header from the caller is never sent.
  // When a redirected request is signed again, this also prevents a second one.
  removeHeader(request.headers, "Authorization");
  if (!signs()) return;
  request.headers.emplace_back(
      "Authorization",
      authorizationV2(accessKey_, secretKey_,
                      stringToSign(request.method, request.headers, request.canonicalResource)));
}

// Returns the first response with a status below 300, its body unread. 304 and 4xx fail at once,
// 5xx and transport errors are retried, and other 3xx answers are followed while redirects remain.
// Each attempt is built afresh from the arguments.
Result<HttpResponse> BrumoClient::doAction(std::string_view method, std::string_view bucket,
                                           std::string_view key,
                                           const std::map<std::string, std::string>& params,
                                           const HeaderList& headers,
                                           const Context& context) const {
  struct Redirect {
    std::string location;
    bool sign = true;
  };
  // Set by the attempt that got a redirect and used up by the next one.
  std::optional<Redirect> redirect;
  // With maxRetryCount 3 there are at most 4 attempts; a followed redirect adds one more, so it
  // doesn't use up a retry.
  int limit = 1 + config_.maxRetryCount;
  int redirects = 0;
  HeaderList attemptHeaders = headers;
  for (int attempt = 0; attempt < limit; ++attempt) {
    PreparedRequest request = prepareRequest(method, bucket, key, params, attemptHeaders);
    if (redirect) {
      // The query with its "?", or an empty string when there is none: find then gives npos, which
      // min cuts down to the size, a valid start for substr.
      const std::string ownQuery =
          request.url.substr(std::min(request.url.find('?'), request.url.size()));
      request.url = redirect->location;
      if (redirect->sign) {
        // A location without a query would lose the request's parameters, such as a listing's
        // prefix; one that brings its own query is kept as it is.
        if (request.url.find('?') == std::string::npos) request.url += ownQuery;
        // Host must be replaced before signing, because prepareRequest signed for the original
        // host. The canonical resource stays that of the original bucket and key.
        setHeader(request.headers, "Host", std::string(urlHost(request.url)));
        sign(request);
      } else {
        setHeader(request.headers, "Host", std::string(urlHost(request.url)));
        removeHeader(request.headers, "Authorization");
      }
      // A redirect holds for one attempt: if the new location answers 5xx, the retry goes back to
      // the original address.
      redirect.reset();
    }
    HttpRequest wire{.method = request.method,
                     .url = request.url,
                     .headers = request.headers,
                     .context = context};
    // Added after signing and only to the wire copy, so the User-Agent is not part of what was
    // signed.
    wire.headers.emplace_back(
        "User-Agent", config_.userAgent.empty() ? std::string(kUserAgent) : config_.userAgent);

    auto sent = transport_->Send(wire);
    // Every attempt counts, retries and redirects included: what the service saw.
    storage_requests
        .With({key.empty() ? "list" : "get", sent ? std::to_string(sent->statusCode) : "error"})
        .Inc();
    std::optional<Error> failure;
    if (!sent) {
      failure = sent.error();
    } else {
      const int code = sent->statusCode;
      if (code < 300) return std::move(*sent);
      if (code == 304 || (code >= 400 && code < 500)) return Fail(brumoErrorOf(*sent));
      if (code < 500) {
        std::string location = firstHeader(sent->headers, "Location");
        // Without a location, or with the redirects used up, the 3xx answer itself becomes the
        // error.
        if (location.empty() || redirects >= config_.maxRedirectCount) {
          return Fail(brumoErrorOf(*sent));
        }
        // Checked before anything goes to the new location: a signed request, or even an
        // unsigned one, must never reach a host outside the storage service.
        auto target = followableRedirect(config_.urlHolder.host, location, request.url);
        if (!target) return Fail(target.error());
        // Only a 302 answer to a GET is followed without a signature; any other redirect is signed
        // again for its new host.
        redirect =
            Redirect{.location = std::move(*target), .sign = !(code == 302 && method == "GET")};
        ++limit;
        ++redirects;
      }
    }
    // The last attempt, or a request whose context has ended: nothing more is sent.
    if (attempt == limit - 1 || context.Cancelled()) {
      if (sent) return Fail(brumoErrorOf(*sent));
      return Fail(*failure);
    }
    if (sent) (void)sent->body->Close();
    // The next attempt needs a fresh time, since it follows a pause and is signed anew.
    // prepareRequest keeps a Date it finds, so the new value goes into attemptHeaders; x-amz-date
    // is renewed only where the caller sent it.
    setHeader(attemptHeaders, "Date", FormatHttpDate(config_.clock()));
    for (auto& [name, value] : attemptHeaders) {
      if (EqualFold(name, "x-amz-date")) value = FormatHttpDate(config_.clock());
    }
    // A random share of a span that grows by a second per attempt: with 0.5 drawn each time, the
    // pauses are 1 s, 1.5 s and 2 s. Redirects wait as well.
    const double seconds = config_.random() * (attempt + 2);
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    // The pause before a retry ends with the request's context, as the transfers do.
    if (config_.sleep) {
      config_.sleep(pause);
    } else {
      (void)context.Sleep(pause);
    }
    // Needed after either kind of sleep, so that a context which ended during the pause stops the
    // request before another attempt is sent.
    if (auto ended = context.Err()) return Fail(*ended);
  }
  // Reached only if maxRetryCount is negative and the loop never runs; otherwise the last attempt
  // returns from inside.
  return Fail("request was not sent");
}

Result<ListObjectsOutput> BrumoClient::ListObjects(const ListObjectsInput* input,
                                                   const Context& context) const {
  if (input == nullptr) return Fail("ListObjectsInput is nil");
  if (TrimSpace(input->Bucket).empty()) return Fail("Bucket is empty");
  const auto& list = input->ListObjsInput;
  std::map<std::string, std::string> params;
  if (!list.Prefix.empty()) params["prefix"] = list.Prefix;
  if (!list.Delimiter.empty()) params["delimiter"] = list.Delimiter;
  // Zero or less sends no limit and leaves the page size to the service.
  if (list.MaxKeys > 0) params["max-keys"] = std::to_string(list.MaxKeys);
  if (!list.EncodingType.empty()) params["encoding-type"] = list.EncodingType;
  if (!input->Marker.empty()) params["marker"] = input->Marker;
  HeaderList headers;
  if (!list.Origin.empty()) headers.emplace_back("Origin", list.Origin);
  if (!list.RequestHeader.empty()) {
    headers.emplace_back("Access-Control-Request-Headers", list.RequestHeader);
  }

  // The empty key addresses the bucket itself and makes doAction count the request as "list".
  auto response = doAction("GET", input->Bucket, "", params, headers, context);
  if (!response) return Fail(response.error());
  auto body =
      readAll(*response->body, kMaxListingPageBytes,
              fmt::format("brumo: listing page larger than {} MiB", kMaxListingPageBytes >> 20));
  if (!body) return Fail(body.error());
  ListObjectsOutput output;
  // An empty body is not decoded and gives an output without entries.
  if (!body->empty()) {
    if (auto decoded = decodeListObjects(*body, &output); !decoded) return Fail(decoded.error());
  }
  output.BaseModel = baseModelFrom(response->statusCode, response->headers);
  if (auto region = output.BaseModel.ResponseHeaders.find("bucket-region");
      region != output.BaseModel.ResponseHeaders.end() && !region->second.empty()) {
    output.Location = region->second.front();
  }
  // With this encoding names arrive percent-escaped, "a%2Fb" for "a/b". The markers, prefixes and
  // keys are all decoded, and a single bad escape fails the whole listing instead of returning a
  // wrong name.
  if (output.EncodingType == "url") {
    const auto decode = [](std::string* field) -> Result<void> {
      std::string decoded;
      if (!queryUnescape(*field, &decoded)) return Fail("invalid URL escape in listing");
      *field = std::move(decoded);
      return Ok();
    };
    for (std::string* field :
         {&output.Delimiter, &output.Marker, &output.NextMarker, &output.Prefix}) {
      if (auto ok = decode(field); !ok) return Fail(ok.error());
    }
    for (auto& prefix : output.CommonPrefixes) {
      if (auto ok = decode(&prefix); !ok) return Fail(ok.error());
    }
    for (auto& content : output.Contents) {
      if (auto ok = decode(&content.Key); !ok) return Fail(ok.error());
    }
  }
  return output;
}

Result<GetObjectOutput> BrumoClient::GetObject(const GetObjectInput* input,
                                               const Context& context) const {
  if (input == nullptr) return Fail("GetObjectInput is nil");
  const auto& address = input->GetObjectMetadataInput;
  if (TrimSpace(address.Bucket).empty()) return Fail("Bucket is empty");
  if (TrimSpace(address.Key).empty()) return Fail("Key is empty");

  std::map<std::string, std::string> params;
  if (!address.VersionId.empty()) params["versionId"] = address.VersionId;
  // Pointers into the caller's input, read before the request is sent; empty values are left out
  // of the query.
  const std::pair<const char*, const std::string*> overrides[] = {
      {"response-cache-control", &input->ResponseCacheControl},
      {"response-content-disposition", &input->ResponseContentDisposition},
      {"response-content-encoding", &input->ResponseContentEncoding},
      {"response-content-language", &input->ResponseContentLanguage},
      {"response-content-type", &input->ResponseContentType},
      {"response-expires", &input->ResponseExpires},
      {"x-image-process", &input->ImageProcess},
  };
  for (const auto& [name, value] : overrides) {
    if (!value->empty()) params[name] = *value;
  }
  HeaderList headers;
  if (!address.Origin.empty()) headers.emplace_back("Origin", address.Origin);
  if (!input->IfMatch.empty()) headers.emplace_back("If-Match", input->IfMatch);
  if (!input->IfNoneMatch.empty()) headers.emplace_back("If-None-Match", input->IfNoneMatch);
  if (!input->AcceptEncoding.empty()) {
    headers.emplace_back("Accept-Encoding", input->AcceptEncoding);
  }
  const auto timeHeader = [&](const char* name, const std::optional<Timestamp>& when) {
    if (when) {
      headers.emplace_back(
          name,
          FormatHttpDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*when)));
    }
  };
  timeHeader("If-Modified-Since", input->IfModifiedSince);
  timeHeader("If-Unmodified-Since", input->IfUnmodifiedSince);
  // Both ends are inclusive and an end of zero means open: 0 and 99 ask for the first 100 bytes as
  // "bytes=0-99", 100 and 0 give "bytes=100-", and two zeros send no Range at all.
  if (input->RangeStart > 0 || input->RangeEnd > 0) {
    headers.emplace_back("Range",
                         input->RangeEnd > 0
                             ? fmt::format("bytes={}-{}", input->RangeStart, input->RangeEnd)
                             : fmt::format("bytes={}-", input->RangeStart));
  }

  auto response = doAction("GET", address.Bucket, address.Key, params, headers, context);
  if (!response) return Fail(response.error());
  GetObjectOutput output;
  output.BaseModel = baseModelFrom(response->statusCode, response->headers);
  fillObjectMetadata(output.BaseModel.ResponseHeaders, &output);
  // The stream moves to the caller unread and without a size limit here, so a failure partway
  // through the transfer shows up while reading, not in this result.
  output.Body = std::move(response->body);
  return output;
}

}  // namespace quelt::storage_sdk::brumo
