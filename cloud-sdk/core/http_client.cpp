#include "cloud-sdk/core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.h"
#include "net/curl.h"

namespace quelt::cloud_sdk::core {

namespace {

// Handles kept idle between calls: far more than the calls a busy dashboard has in flight at once;
// the handles of a larger burst are freed when it passes.
constexpr size_t kMaxIdleHandles = 1000;

bool isTokenByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isPathSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Form encoding of one name or value: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string formEscape(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Exchange {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (size * count > kMaxAnswerBytes - exchange->body.size()) {
    // Fewer bytes taken than offered ends the transfer.
    exchange->tooLarge = true;
    return 0;
  }
  exchange->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const net::HeadLine line = net::ParseHeadLine({data, size * count});
  if (line.kind == net::HeadLine::Kind::kStatus) {
    exchange->headers.clear();  // a new status line: an interim answer came first
  } else if (line.kind == net::HeadLine::Kind::kField) {
    exchange->headers.emplace_back(std::string(line.name), std::string(line.value));
  }
  return size * count;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (const char c : name) {
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string wireQueryString(const std::map<std::string, QueryParam>& params) {
  std::string query;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += formEscape(name);
    query.push_back('=');
    query += formEscape(value);
  };
  std::map<std::string, std::vector<std::string>> gathered;  // by name; values in given order
  for (const auto& [name, param] : params) {
    if (const auto* one = std::get_if<std::string>(&param)) {
      gathered[name].push_back(*one);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&param)) {
      gathered[name].insert(gathered[name].end(), list->begin(), list->end());
    } else {
      for (const auto& [key, value] : std::get<std::map<std::string, std::string>>(param)) {
        gathered[key].push_back(value);
      }
    }
  }
  for (const auto& [name, values] : gathered) {
    for (const auto& value : values) add(name, value);
  }
  const size_t begin = query.find_first_not_of('=');
  if (begin == std::string::npos) return {};
  query = query.substr(begin, query.find_last_not_of('=') - begin + 1);
  replaceAll(query, "=&", "&");
  replaceAll(query, "+", "%20");
  return query;
}

std::string wirePath(std::string_view path) { return PercentEncode(path, isPathSafe); }

struct DefaultHttpClient::Transfers {
  // The configured authority, or the environment's as it was when the client was made.
  const net::CaLocation ca;
  // Each idle handle keeps its own live connections, so a call reuses the connection an earlier
  // call left open.
  net::HandlePool<net::MultiEasyHandle> pool{kMaxIdleHandles};
};

DefaultHttpClient::DefaultHttpClient(HttpConfig config)
    : config_(std::move(config)),
      transfers_(new Transfers{net::TrustedCa(config_.CaFile, config_.CaPath)}) {}

DefaultHttpClient::~DefaultHttpClient() = default;

Result<DefaultHttpResponse> DefaultHttpClient::SyncInvokeHttp(const DefaultHttpRequest& request,
                                                              const Context& context) const {
  auto body = GetBodyToBytes(request);
  if (!body) return Fail(body.error());

  std::string url = request.endpoint + wirePath(request.path);
  if (const std::string query = wireQueryString(request.queryParams); !query.empty()) {
    url += "?" + query;
  }

  // Signed requests travel in TLS only; libcurl is limited to https as well.
  if (!url.starts_with("https://")) {
    return Fail(Error(fmt::format("{} {}: only https endpoints are allowed", request.method, url),
                      TransportError{static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL), false}));
  }

  net::HeaderList headers;
  for (const auto& [name, value] : request.headerParams) {
    const std::string key = canonicalHeaderKey(name);
    bool valid = !key.empty();
    for (const char c : key) valid = valid && isTokenByte(static_cast<unsigned char>(c));
    if (!valid) return Fail(fmt::format("invalid header name {}", key));
    // A line break in a value would start a header of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(fmt::format("invalid value for header {}", key));
    }
    if (!headers.Append(value.empty() ? key + ";" : key + ": " + value)) {
      return Fail("out of memory building the request headers");
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!headers.Append("Expect:")) return Fail("out of memory building the request headers");

  // Given back reset, with its connections, when the call ends; the header list outlives it.
  auto handle = transfers_->pool.Take();
  if (!handle) return Fail("cannot create an HTTP transfer");
  CURL* curl = handle->easy();
  if (auto secured = net::ApplySecureDefaults(curl, transfers_->ca); !secured) {
    return Fail(fmt::format("{} {}: {}", request.method, url, secured.error().message()));
  }

  Exchange exchange;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, config_.AllowRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.Timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send the path exactly as it was signed
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  if (request.method == "GET" && body->empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  auto performed = net::PerformUntilDone(*handle, context);
  if (!performed) {
    return Fail(Error(fmt::format("{} {}: {}", request.method, url, performed.error().message()),
                      TransportError{static_cast<int>(CURLE_ABORTED_BY_CALLBACK), false}));
  }
  const CURLcode code = *performed;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Error(fmt::format("{} {}: answer body larger than {} MiB", request.method, url,
                                  kMaxAnswerBytes >> 20),
                      TransportError{static_cast<int>(code), false}));
  }
  if (code == CURLE_OK) {
    return DefaultHttpResponse(static_cast<int>(status), std::move(exchange.headers),
                               std::move(exchange.body));
  }
  const std::string text = fmt::format("{} {}: {}", request.method, url,
                                       errorText[0] ? errorText : curl_easy_strerror(code));
  TransportError detail{static_cast<int>(code), code == CURLE_COULDNT_RESOLVE_HOST};
  if (status > 0) {
    // The answer arrived but its body broke off: the caller meets the failure when reading it.
    return DefaultHttpResponse(static_cast<int>(status), std::move(exchange.headers),
                               std::move(exchange.body), Error(text, detail));
  }
  return Fail(Error(text, detail));
}

}  // namespace quelt::cloud_sdk::core
