#include "storage-sdk/brumo/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "net/curl.h"

namespace quelt::storage_sdk::brumo {
namespace {

using Clock = std::chrono::steady_clock;

// A channel is an easy handle in a multi handle of its own: the body is pulled step by step, and
// the multi handle keeps the connection for the next request that takes the same channel.
using ChannelPool = net::HandlePool<net::MultiEasyHandle>;

std::string reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string methodWord(const std::string& method) {
  // "GET" -> "Get", as a failure text names the request.
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    word += (i > 0 && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return word;
}

int pollMillis(Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, most.count()));
}

// One request on one channel: collects the status and headers, then serves the body.
class Exchange : public ReadCloser {
 public:
  Exchange(ChannelPool::Lease channel, const TransportSettings& settings,
           const HttpRequest& request)
      : channel_(std::move(channel)),
        socketTimeout_(settings.socketTimeout),
        bodyIdleTimeout_(settings.bodyIdleTimeout),
        bodyMinProgress_(settings.bodyMinProgress),
        label_(fmt::format("{} \"{}\"", methodWord(request.method), request.url)),
        context_(request.context) {}

  ~Exchange() override { release(); }

  Result<void> Start(const TransportSettings& settings, const HttpRequest& request) {
    if (!channel_) return Fail(label_ + ": cannot start the request");
    CURL* easy = channel_->easy();
    bool listed = true;
    for (const auto& [name, value] : request.headers) {
      listed = listed && requestHeaders_.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would add "Accept: */*" of its own; the request carries only what we chose.
    listed = listed && requestHeaders_.Append("Accept:");
    for (const auto& entry : settings.resolve) listed = listed && resolve_.Append(entry);
    if (!listed) return Fail(label_ + ": cannot start the request");
    // Whatever URL a caller hands over: https only, verified, never through a proxy.
    if (auto secured =
            net::ApplySecureDefaults(easy, net::TrustedCa(settings.caFile, settings.caPath));
        !secured) {
      return Fail(label_ + ": " + secured.error().message());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (resolve_.get() != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(
        easy, CURLOPT_MAXAGE_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(settings.finalTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_multi_setopt(channel_->multi(), CURLMOPT_MAXCONNECTS, 8L);
    if (!channel_->Attach()) return Fail(label_ + ": cannot start the request");

    // libcurl bounds the connection and TLS handshake by connectTimeout; once the request is on
    // its way, the headers have headerTimeout.
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + settings.connectTimeout + settings.headerTimeout;
    bool requestSent = false;
    while (!headersDone_ && !finished_) {
      if (auto stepped = step(deadline, [this] { return headersDone_; }); !stepped) return stepped;
      if (!requestSent) {
        curl_off_t sentAfter = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfter);
        if (sentAfter > 0) {
          requestSent = true;
          deadline = start + std::chrono::microseconds(sentAfter) + settings.headerTimeout;
        }
      }
      if (!headersDone_ && !finished_ && Clock::now() >= deadline) {
        return Fail(fmt::format("{}: timeout awaiting response headers", label_));
      }
    }
    if (!headersDone_) {
      if (result_ != CURLE_OK) return Fail(transferError());
      return Fail(label_ + ": connection closed before the response headers");
    }
    return Ok();
  }

  int statusCode() const { return statusCode_; }
  std::string status() const {
    const std::string reason = reason_.empty() ? reasonPhrase(statusCode_) : reason_;
    return reason.empty() ? std::to_string(statusCode_) : fmt::format("{} {}", statusCode_, reason);
  }
  RawHeaders takeHeaders() { return std::move(responseHeaders_); }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (closed_) return Fail(label_ + ": read on closed body");
    if (failure_) return Fail(*failure_);
    if (size == 0) return size_t{0};
    // Each read must see data within socketTimeout, counted from the start of the read, and the
    // body as a whole must make bodyMinProgress bytes of progress per bodyIdleTimeout of waiting.
    if (readPos_ < pending_.size()) return copyOut(buffer, size);
    const Clock::time_point readDeadline = Clock::now() + socketTimeout_;
    pending_.clear();
    readPos_ = 0;
    while (pending_.empty() && !finished_) {
      const Clock::time_point before = Clock::now();
      const auto idleLeft = std::chrono::duration_cast<Clock::duration>(bodyIdleTimeout_) - waited_;
      const Clock::time_point deadline = std::min(readDeadline, before + idleLeft);
      auto stepped = step(deadline, [this] { return !pending_.empty(); });
      waited_ += Clock::now() - before;
      if (!stepped) {
        failure_ = stepped.error().message();
        return Fail(*failure_);
      }
      if (progress_ >= bodyMinProgress_) {
        progress_ = 0;
        waited_ = Clock::duration::zero();
      }
      if (pending_.empty() && !finished_ && waited_ >= bodyIdleTimeout_) {
        failure_ = fmt::format("read body of {}: stalled: less than {} bytes in {} ms", label_,
                               bodyMinProgress_, bodyIdleTimeout_.count());
        return Fail(*failure_);
      }
      if (pending_.empty() && !finished_ && Clock::now() >= readDeadline) {
        failure_ =
            fmt::format("read body of {}: i/o timeout after {} ms", label_, socketTimeout_.count());
        return Fail(*failure_);
      }
    }
    if (readPos_ < pending_.size()) return copyOut(buffer, size);
    if (result_ != CURLE_OK) {
      failure_ = "read body of " + transferError();
      return Fail(*failure_);
    }
    return size_t{0};
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    release();
    return Ok();
  }

 private:
  // One round of transfer work: lets libcurl move data and, when that brought nothing `ready`
  // waits for socket activity up to the deadline (at most 1 s at a time, kContextPoll when the
  // request's context can end). Fails once the context has ended: the transfer is stopped and
  // nothing more of it is sent or read.
  template <typename Ready>
  Result<void> step(Clock::time_point deadline, Ready ready) {
    if (auto ended = context_.Err()) return Fail(fmt::format("{}: {}", label_, *ended));
    int running = 0;
    if (curl_multi_perform(channel_->multi(), &running) != CURLM_OK) {
      return Fail(label_ + ": transfer failed");
    }
    collect();
    if (finished_ || ready() || Clock::now() >= deadline) return Ok();
    std::chrono::milliseconds most{1000};
    if (context_.CanEnd()) {
      most = kContextPoll;
      if (const auto end = context_.Deadline()) deadline = std::min(deadline, *end);
    }
    if (curl_multi_poll(channel_->multi(), nullptr, 0, pollMillis(deadline, most), nullptr) !=
        CURLM_OK) {
      return Fail(label_ + ": transfer failed");
    }
    if (auto ended = context_.Err()) return Fail(fmt::format("{}: {}", label_, *ended));
    return Ok();
  }

  size_t copyOut(char* buffer, size_t size) {
    const size_t n = std::min(size, pending_.size() - readPos_);
    std::memcpy(buffer, pending_.data() + readPos_, n);
    readPos_ += n;
    return n;
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(channel_->multi(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
  }

  std::string transferError() const {
    const std::string detail =
        errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result_);
    return fmt::format("{}: {}", label_, detail);
  }

  void release() {
    // The lists must outlive the transfer: the channel goes back reset before they are freed.
    channel_.Return();
    requestHeaders_ = net::HeaderList();
    resolve_ = net::HeaderList();
    std::string().swap(pending_);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const net::HeadLine line = net::ParseHeadLine({data, size * count});
    if (line.kind == net::HeadLine::Kind::kStatus) {
      exchange->responseHeaders_.clear();
      exchange->reason_.clear();
      const size_t codeStart = line.text.find(' ');
      if (codeStart != std::string_view::npos) {
        std::string_view rest = line.text.substr(codeStart + 1);
        const size_t codeEnd = rest.find(' ');
        exchange->statusCode_ = std::atoi(std::string(rest.substr(0, codeEnd)).c_str());
        if (codeEnd != std::string_view::npos) exchange->reason_ = rest.substr(codeEnd + 1);
      }
    } else if (line.kind == net::HeadLine::Kind::kEnd) {
      if (exchange->statusCode_ >= 200) exchange->headersDone_ = true;
    } else if (line.kind == net::HeadLine::Kind::kField) {
      exchange->responseHeaders_.emplace_back(std::string(line.name), std::string(line.value));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    exchange->pending_.append(data, size * count);
    exchange->progress_ += size * count;
    return size * count;
  }

  // Held until the body is closed, even past the end of the Transport that gave it.
  ChannelPool::Lease channel_;
  const std::chrono::milliseconds socketTimeout_;
  const std::chrono::milliseconds bodyIdleTimeout_;
  const size_t bodyMinProgress_;
  const std::string label_;
  const Context context_;
  net::HeaderList requestHeaders_;
  net::HeaderList resolve_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool headersDone_ = false;
  bool finished_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  int statusCode_ = 0;
  std::string reason_;
  RawHeaders responseHeaders_;
  std::string pending_;
  size_t readPos_ = 0;
  // Bytes that arrived, and time spent waiting for the body, since the body last made
  // bodyMinProgress bytes of progress.
  size_t progress_ = 0;
  Clock::duration waited_{};
  std::optional<std::string> failure_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportSettings settings)
      : settings_(std::move(settings)), pool_(static_cast<size_t>(settings_.maxIdleConns)) {}

  Result<HttpResponse> Send(const HttpRequest& request) override {
    auto exchange = std::make_unique<Exchange>(pool_.Take(), settings_, request);
    if (auto started = exchange->Start(settings_, request); !started) {
      return Fail(started.error());
    }
    HttpResponse response;
    response.statusCode = exchange->statusCode();
    response.status = exchange->status();
    response.headers = exchange->takeHeaders();
    response.body = std::move(exchange);
    return response;
  }

 private:
  const TransportSettings settings_;
  ChannelPool pool_;
};

}  // namespace

std::unique_ptr<Transport> NewCurlTransport(TransportSettings settings) {
  return std::make_unique<CurlTransport>(std::move(settings));
}

Result<std::string> readAll(ReadCloser& body) { return readAll(body, std::string::npos, {}); }

Result<std::string> readAll(ReadCloser& body, size_t limit, std::string_view tooLarge) {
  std::string text;
  char buffer[16384];
  while (true) {
    auto n = body.Read(buffer, sizeof buffer);
    if (!n) {
      (void)body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    if (*n > limit - text.size()) {
      (void)body.Close();
      return Fail(std::string(tooLarge));
    }
    text.append(buffer, *n);
  }
  if (auto closed = body.Close(); !closed) return Fail(closed.error());
  return text;
}

}  // namespace quelt::storage_sdk::brumo
