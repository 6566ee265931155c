// An HTTPS service inside the test process (cpp-httplib over TLS with the shared test CA) that
// records every request as it arrived and answers with whatever the test's handler returns.
// Stands in for the cloud's SQL and identity services, which cannot run here.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace quelt::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // raw path (target up to "?")
  std::string query;   // raw query (after "?"), empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean one reused connection

  // First value of a header, name matched ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;     // hold the answer until the service is stopped (timeout tests)
  bool chunked = false;  // send the body in chunks, announcing no length
};

class FakeService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a free port with the shared test certificate (names localhost).
  explicit FakeService(Handler handler);
  ~FakeService();

  // "https://localhost:<port>".
  std::string Endpoint() const;
  int Port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  // The CA file that clients must trust to reach this service.
  static std::string CaFile();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

// A list of replies served in turn; the last one repeats.
FakeService::Handler Sequence(std::vector<Reply> replies);

}  // namespace quelt::testing
