/*
 * Prepares and runs HTTPS transfers over libcurl. TrustedCa decides where the trusted authorities
 * come from, and ApplySecureDefaults puts that choice and the protocol, proxy and verification
 * options on an easy handle. PerformUntilDone then drives a transfer through a multi handle while
 * it watches a context. Resetting a handle clears its options, so the defaults must be applied
 * again before the next transfer. ParseHeadLine sorts the lines of a response head.
 */
#include "net/curl.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "net/ca_bundle.h"
#include "net/trust_store.h"

namespace quelt::net {

void GlobalInit() {
  // Threads that arrive during the first call wait until it has finished, so none goes on with
  // libcurl half set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Puts the shared store of trusted authorities into a connection's new TLS context.
CURLcode UseTrustStore(CURL*, void* ssl_context, void* store) {
  // The "set1" form takes a reference of its own, so freeing this context leaves the shared store
  // alive for other connections.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The parsed trust for `ca`; null when it cannot be had (libcurl then loads the location itself,
// and the connection fails as it always has).
const Trust* SharedTrust(const CaLocation& ca) {
  if (ca.file.empty() && ca.dir.empty()) return nullptr;
  return TrustFor(ca.file, ca.dir);
}

}  // namespace

CaLocation TrustedCa(std::string file, std::string dir) {
  // Either argument is enough to shut out the environment: with only a folder given, SSL_CERT_FILE
  // is not consulted.
  if (!file.empty() || !dir.empty()) return {std::move(file), std::move(dir)};
  const char* envFile = std::getenv("SSL_CERT_FILE");
  const char* envDir = std::getenv("SSL_CERT_DIR");
  CaLocation named{envFile != nullptr ? envFile : "", envDir != nullptr ? envDir : "", ""};
  // A variable set to an empty text counts as not set.
  if (!named.file.empty() || !named.dir.empty()) return named;
  auto bundle = FindCaBundle();
  // The failure is stored, not returned; ApplySecureDefaults reports it once a transfer is set up.
  if (!bundle) return {"", "", bundle.error().message()};
  return {std::move(*bundle), "", ""};
}

Result<void> ApplySecureDefaults(CURL* handle, const CaLocation& ca) {
  if (ca.file.empty() && ca.dir.empty()) {
    return Fail(ca.missing.empty() ? "no trusted certificate authorities" : ca.missing);
  }
  CURLcode first = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    // Keeps the first failure while the remaining options are still tried; a later success cannot
    // hide it.
    if (first == CURLE_OK) first = code;
  };
  // The string options came with libcurl 7.85; older releases take the bit mask.
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  // "" turns proxies off, the environment's included; "*" keeps a proxy that slipped through
  // from being used for any host.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const Trust* trust = SharedTrust(ca); trust != nullptr) {
    // libcurl loads nothing itself; the connection gets the store parsed once for all, and may
    // resume a session that the same store verified.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust->store));
    set(CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
    if (trust->sessions != nullptr) set(CURLOPT_SHARE, trust->sessions);
  } else {
    // libcurl copies string options, so `ca` need not outlive this call.
    if (!ca.file.empty()) set(CURLOPT_CAINFO, ca.file.c_str());
    if (!ca.dir.empty()) set(CURLOPT_CAPATH, ca.dir.c_str());
  }
  // Time limits would otherwise raise SIGALRM around name resolution, on whatever thread runs.
  set(CURLOPT_NOSIGNAL, 1L);
  if (first != CURLE_OK) {
    return Fail(fmt::format("cannot set up a verified transfer: {}", curl_easy_strerror(first)));
  }
  return Ok();
}

// The comma operator runs the global setup before the handle is created.
EasyHandle::EasyHandle() : easy_((GlobalInit(), curl_easy_init())) {}

EasyHandle::~EasyHandle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  // After the swap the old handle belongs to `other`, whose destructor frees it.
  std::swap(easy_, other.easy_);
  return *this;
}

void EasyHandle::Reset() {
  if (easy_ != nullptr) curl_easy_reset(easy_);
}

// Only the initialiser of multi_ calls GlobalInit, and members are initialised in the order of
// their declaration, so multi_ has to be declared before easy_.
MultiEasyHandle::MultiEasyHandle()
    : multi_((GlobalInit(), curl_multi_init())), easy_(curl_easy_init()) {}

MultiEasyHandle::~MultiEasyHandle() { release(); }

MultiEasyHandle::MultiEasyHandle(MultiEasyHandle&& other) noexcept
    : multi_(std::exchange(other.multi_, nullptr)),
      easy_(std::exchange(other.easy_, nullptr)),
      attached_(std::exchange(other.attached_, false)) {}

MultiEasyHandle& MultiEasyHandle::operator=(MultiEasyHandle&& other) noexcept {
  // Without this test a self-move would release the very handles it is about to take.
  if (this != &other) {
    release();
    multi_ = std::exchange(other.multi_, nullptr);
    easy_ = std::exchange(other.easy_, nullptr);
    attached_ = std::exchange(other.attached_, false);
  }
  return *this;
}

bool MultiEasyHandle::Attach() {
  // A handle that is still attached is refused, so a second run needs Reset first.
  if (attached_ || !*this) return false;
  attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  return attached_;
}

void MultiEasyHandle::Reset() {
  detach();
  if (easy_ != nullptr) curl_easy_reset(easy_);
}

void MultiEasyHandle::detach() {
  if (attached_) curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

void MultiEasyHandle::release() {
  // The order matters to libcurl: take the easy handle out of the multi handle, clean it up, then
  // clean up the multi handle. The nulls make a second call harmless.
  detach();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  easy_ = nullptr;
  multi_ = nullptr;
}

// There are two layers of failure: an Error means the transfer could not be run or the context
// ended, while a returned CURLcode is libcurl's own verdict and may itself be a failure, so
// callers check both. After a verdict the handle stays attached; the error paths inside the loop
// reset it.
Result<CURLcode> PerformUntilDone(MultiEasyHandle& handle, const Context& context) {
  using Clock = std::chrono::steady_clock;
  if (auto ended = context.Err()) return Fail(*ended);
  if (!handle.Attach()) return Fail("cannot start the transfer");
  // Without a context that can end, libcurl's own time limits are the only ones.
  const std::chrono::milliseconds most = context.CanEnd() ? kContextPoll : std::chrono::seconds(1);
  const std::optional<Clock::time_point> deadline = context.Deadline();
  while (true) {
    int running = 0;
    if (curl_multi_perform(handle.multi(), &running) != CURLM_OK) {
      handle.Reset();
      return Fail("the transfer failed");
    }
    int queued = 0;
    // Messages are read before the context is checked, so a transfer that finishes just as the
    // context ends still counts as finished.
    while (CURLMsg* message = curl_multi_info_read(handle.multi(), &queued)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    if (auto ended = context.Err()) {
      handle.Reset();
      return Fail(*ended);
    }
    auto wait = most;
    if (deadline) {
      // Rounding up and the lower bound of 1 ms prevent a busy loop of zero waits: with 0.4 ms
      // left, or with the deadline already past, the wait is 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), most);
    }
    // Returns early when a socket becomes ready, so the wait is only an upper bound.
    if (curl_multi_poll(handle.multi(), nullptr, 0, static_cast<int>(wait.count()), nullptr) !=
        CURLM_OK) {
      handle.Reset();
      return Fail("the transfer failed");
    }
  }
}

bool HeaderList::Append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  // On failure the old list is untouched and still owned here, which is why list_ is replaced only
  // afterwards.
  if (next == nullptr) return false;
  list_ = next;
  return true;
}

HeadLine ParseHeadLine(std::string_view line) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine parsed;
  parsed.text = line;
  // Tested before the colon, since a status line whose reason text contains one would otherwise
  // pass for a field.
  if (line.starts_with("HTTP/")) {
    parsed.kind = HeadLine::Kind::kStatus;
  } else if (line.empty()) {
    parsed.kind = HeadLine::Kind::kEnd;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon divides: "Host: a:443" gives the value "a:443". A line without a colon
    // keeps the default kind and just its text.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    parsed.kind = HeadLine::Kind::kField;
    parsed.name = line.substr(0, colon);
    parsed.value = value;
  }
  return parsed;
}

}  // namespace quelt::net
