/*
 * Runs a TLS server on its own thread and passes each GET, POST, PUT or DELETE to the test's
 * handler. A request is copied into a RecordedRequest, stored, given to the handler, and the Reply
 * is then turned into the HTTP response. mutex_ guards the stored requests and the stopping flag,
 * which the destructor sets to free replies that are being held.
 */
#include "testing/fake_cloud/fake_service.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/test_pki.h"

namespace quelt::testing {

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because a string_view need not end in a null byte, and strncasecmp
    // alone would accept a mere prefix.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which Header cannot.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string FakeService::CaFile() { return quelt::testing::SharedTestPki().ca_file; }

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
  const auto& pki = quelt::testing::SharedTestPki();
  server_ = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
  if (!server_->is_valid()) {
    std::fprintf(stderr, "fake service: cannot load the test certificate\n");
    std::abort();
  }
  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    const size_t question = request.target.find('?');
    recorded.path = request.target.substr(0, question);
    if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
    for (const auto& [key, value] : request.headers) {
      // cpp-httplib adds these itself; they never came over the wire.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(key, value);
    }
    recorded.body = request.body;
    recorded.remotePort = request.remote_port;
    {
      // The lock ends before the handler runs, so a handler may call Requests() and already finds
      // its own request there. Handlers can run concurrently and must guard their own state.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    Reply reply = handler_(recorded);
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return stopping_; });
    }
    response.status = reply.status;
    for (const auto& [key, value] : reply.headers) response.set_header(key, value);
    if (!reply.chunked) {
      response.set_content(reply.body, reply.contentType);
      return;
    }
    // The provider is called after this lambda has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    response.set_chunked_content_provider(
        reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
          constexpr size_t kChunk = 64 * 1024;
          // A body of 150000 bytes goes out as 65536, 65536 and 18928; the call after that finds
          // nothing left and ends the response.
          if (offset < body->size()) {
            return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
          }
          sink.done();
          return true;
        });
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  // Binding happens before the thread starts, so the port is known once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake service: cannot bind a port\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // Set and announced before the server stops: a handler thread still waiting on a held reply
    // would otherwise keep the join below from finishing.
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeService::Endpoint() const { return "https://localhost:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeService::Handler Sequence(std::vector<Reply> replies) {
  // Copies of a Handler share this state, so they advance through one common sequence.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  return [state, replies = std::move(replies)](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    // `replies` must not be empty, or size() - 1 wraps. With two replies the indexes run 0, 1, 1
    // and so on.
    const size_t index = std::min(state->second++, replies.size() - 1);
    return replies[index];
  };
}

}  // namespace quelt::testing
