// The libcurl core under both HTTPS transports: process-wide initialisation, owned easy handles
// and a pool that keeps them (with their live connections) between transfers, the secure options
// every request of ours carries, and an owning curl_slist. What a transport adds on top (time
// limits, streaming, redirects) stays with the transport.
//
// Every request we send is signed and goes to one of the cloud's endpoints, so the options below
// are not choices of a caller: certificates and host names are always verified, only https is
// spoken (redirects included), and proxies named in the environment are never used.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace quelt::net {

// Initialises libcurl for the process, once, whichever thread comes first. The handle types below
// call it themselves; a caller of libcurl's own functions calls it before them.
void GlobalInit();

// Where the trusted certificate authorities are: a bundle file and/or a folder of hashed
// certificates. When neither was found, `missing` says what was looked for.
struct CaLocation {
  std::string file;
  std::string dir;
  std::string missing;
};

// The given location; when both parts are empty, SSL_CERT_FILE and SSL_CERT_DIR from the
// environment as it is now (OpenSSL's own variables, which libcurl does not read by itself); when
// those are empty too, the first of the host's usual bundles that exists (net/ca_bundle.h).
CaLocation TrustedCa(std::string file, std::string dir);

// Sets on `handle`: peer and host name verification against `ca`, https only for the request and
// for any redirect, no proxy (CURLOPT_PROXY "" and CURLOPT_NOPROXY "*", so proxy variables in the
// environment are ignored), and no signals (the transfer may run on any thread). Fails when `ca`
// names no authority, or libcurl refused an option: a request must not be sent without them.
[[nodiscard]] Result<void> ApplySecureDefaults(CURL* handle, const CaLocation& ca);

// An owned easy handle. Holds nullptr when libcurl could not make one, or after a move.
class EasyHandle {
 public:
  EasyHandle();
  ~EasyHandle();
  EasyHandle(EasyHandle&& other) noexcept : easy_(std::exchange(other.easy_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&& other) noexcept;

  CURL* get() const { return easy_; }
  explicit operator bool() const { return easy_ != nullptr; }
  // Clears every option; the handle keeps its live connections and TLS sessions.
  void Reset();

 private:
  CURL* easy_;
};

// An easy handle driven through a multi handle of its own, for a transfer its caller steps
// through (curl_multi_perform and curl_multi_poll) instead of running to the end. The multi
// handle owns the connection cache, so the connections outlive each transfer. Holds nullptrs
// when libcurl could not make them, or after a move.
class MultiEasyHandle {
 public:
  MultiEasyHandle();
  ~MultiEasyHandle();
  MultiEasyHandle(MultiEasyHandle&& other) noexcept;
  MultiEasyHandle& operator=(MultiEasyHandle&& other) noexcept;

  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }
  explicit operator bool() const { return multi_ != nullptr && easy_ != nullptr; }
  // Adds the easy handle to the multi handle, starting its transfer.
  [[nodiscard]] bool Attach();
  // Takes the easy handle off the multi handle (ending a transfer still running), then clears
  // its options.
  void Reset();

 private:
  void detach();
  void release();

  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

// How often a transfer looks at its context while it waits for the network: a cancel ends it
// within this time, a deadline at the deadline.
inline constexpr std::chrono::milliseconds kContextPoll{50};

// Runs the transfer of `handle` (options set, not attached) to its end, or until `context` ends:
// then the transfer is taken off, nothing more of it is sent or read, and the call fails with the
// context's cause. Otherwise returns libcurl's result of the transfer.
Result<CURLcode> PerformUntilDone(MultiEasyHandle& handle, const Context& context);

// Idle handles kept for the next transfer, so that it reuses the connections an earlier one left
// open. At most `maxIdle` are kept; a handle given back beyond that is freed. Safe to share
// between threads. A Lease holds the idle list alive, so a handle may come back after the pool
// is gone (it is then freed with the list).
template <typename Handle>
class HandlePool {
  struct Shelf {
    const size_t maxIdle;
    std::mutex mutex;
    std::vector<Handle> idle;
  };

 public:
  // A handle taken from the pool; reset and given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Return();
        shelf_ = std::move(other.shelf_);
        handle_ = std::move(other.handle_);
        other.handle_.reset();
      }
      return *this;
    }
    ~Lease() { Return(); }

    // False when the lease is empty or libcurl could not make the handle.
    explicit operator bool() const { return handle_.has_value() && static_cast<bool>(*handle_); }
    Handle& operator*() { return *handle_; }
    Handle* operator->() { return &*handle_; }

    // Gives the handle back now, reset; the lease is empty afterwards.
    void Return() {
      const std::shared_ptr<Shelf> shelf = std::move(shelf_);
      std::optional<Handle> handle = std::exchange(handle_, std::nullopt);
      if (shelf == nullptr || !handle || !*handle) return;
      handle->Reset();
      std::lock_guard lock(shelf->mutex);
      if (shelf->idle.size() < shelf->maxIdle) shelf->idle.push_back(std::move(*handle));
    }

   private:
    friend class HandlePool;
    Lease(std::shared_ptr<Shelf> shelf, Handle handle)
        : shelf_(std::move(shelf)), handle_(std::move(handle)) {}

    std::shared_ptr<Shelf> shelf_;
    std::optional<Handle> handle_;
  };

  explicit HandlePool(size_t maxIdle) : shelf_(new Shelf{maxIdle, {}, {}}) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle handle, or a new one when none is idle.
  Lease Take() {
    {
      std::lock_guard lock(shelf_->mutex);
      if (!shelf_->idle.empty()) {
        Handle handle = std::move(shelf_->idle.back());
        shelf_->idle.pop_back();
        return Lease(shelf_, std::move(handle));
      }
    }
    return Lease(shelf_, Handle());
  }

  size_t IdleCount() const {
    std::lock_guard lock(shelf_->mutex);
    return shelf_->idle.size();
  }

 private:
  const std::shared_ptr<Shelf> shelf_;
};

// An owned curl_slist: request headers, CURLOPT_RESOLVE entries. It must outlive every transfer
// that was given get(), up to the handle's reset.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }

  // Appends one line; false when libcurl is out of memory (the list stays as it was).
  [[nodiscard]] bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One line of a response head as a header callback receives it, line break included.
struct HeadLine {
  enum class Kind {
    kStatus,  // "HTTP/1.1 200 OK": a new answer begins (an interim one may have come first)
    kEnd,     // the empty line that ends the head
    kField,   // "Name: value"
    kOther,   // anything else, ignored
  };
  Kind kind = Kind::kOther;
  std::string_view text;   // the line without its line break
  std::string_view name;   // kField only
  std::string_view value;  // kField only, spaces and tabs trimmed from both ends
};

HeadLine ParseHeadLine(std::string_view line);

}  // namespace quelt::net
