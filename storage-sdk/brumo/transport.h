// The HTTP transport of the storage client, on libcurl. It sends one request and hands back the
// status and headers as soon as they arrive, with the body still open: the caller pulls the body
// through ReadCloser::Read, so a large object is never held in memory. Only https is spoken,
// redirects are never followed here, no compression is asked for, proxies are ignored and the
// server certificate is always verified. Connections are pooled and reused; a Transport is safe to
// share between threads, and a body stays valid after its Transport is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "storage-sdk/brumo/model.h"
#include "storage-sdk/brumo/signer.h"

namespace quelt::storage_sdk::brumo {

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{60'000};
  // Every read or write on the socket must make progress within this time.
  std::chrono::milliseconds socketTimeout{60'000};
  // The response headers must arrive within this time after the request is sent.
  std::chrono::milliseconds headerTimeout{60'000};
  // A pooled connection idle for longer than this is not reused.
  std::chrono::milliseconds finalTimeout{600'000};
  // A body must keep moving: fewer than bodyMinProgress bytes in bodyIdleTimeout of waiting for
  // data fails it, even when every single read made some progress within socketTimeout (a
  // server that drips a byte now and then). The waiting is summed over the reads of the body;
  // time the caller spends between reads does not count.
  std::chrono::milliseconds bodyIdleTimeout{300'000};
  size_t bodyMinProgress = 16 * 1024;
  int maxIdleConns = 1000;
  // Certificate authority file and folder; empty means SSL_CERT_FILE / SSL_CERT_DIR from the
  // environment, or the platform's trusted roots.
  std::string caFile;
  std::string caPath;
  // libcurl "host:port:address" entries that pin a host name to an address (tests only).
  std::vector<std::string> resolve;
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  // The request stops within kContextPoll of this context ending, body reads included, and
  // waits no longer than its deadline; the failure names the URL and the context's cause.
  Context context;
};

// How often a transfer looks at its context while it waits for the network.
inline constexpr std::chrono::milliseconds kContextPoll{50};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  RawHeaders headers;
  std::unique_ptr<ReadCloser> body;  // always set; must be closed
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Fails only when no response arrived (connection, TLS, timeout); the text names the URL.
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

std::unique_ptr<Transport> NewCurlTransport(TransportSettings settings);

// Reads a body to its end and closes it, whatever the outcome.
Result<std::string> readAll(ReadCloser& body);

// The same, but stops and fails with `tooLarge` as soon as the body passes `limit` bytes, so that
// no more than that is ever held.
Result<std::string> readAll(ReadCloser& body, size_t limit, std::string_view tooLarge);

}  // namespace quelt::storage_sdk::brumo
