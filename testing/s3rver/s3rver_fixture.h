// Test support: a real S3 server (s3rver) behind the emulator's independent version-2 signature
// check, started as a Node process for the life of one test suite, and a way to store objects in it
// through the checking proxy. Linked only into tests.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "storage-sdk/brumo/signer.h"

namespace quelt::testing {

using storage_sdk::brumo::authorizationV2;
using storage_sdk::brumo::escapeKey;
using storage_sdk::brumo::HeaderList;
using storage_sdk::brumo::stringToSign;

class S3rverProcess {
 public:
  // Starts `node e2e/emulator/storage.mjs` with the given buckets and waits for its ready line.
  // Aborts the test program when it cannot start: no test of the suite could run.
  explicit S3rverProcess(const std::vector<std::string>& buckets) {
    const char* source = std::getenv("QUELT_SOURCE_DIR");
    const std::string script = std::string(source != nullptr ? source : QUELT_STORAGE_SOURCE_DIR) +
                               "/e2e/emulator/storage.mjs";
    std::vector<std::string> args = {"node", script};
    for (const auto& bucket : buckets) {
      args.push_back("--bucket");
      args.push_back(bucket);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) die("pipe");
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      // The server must not outlive a test program that crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execvp("node", argv.data());
      _exit(127);
    }
    close(out[1]);

    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object()) die("storage.mjs gave no ready line");
    endpoint = ready.at("endpoint").get<std::string>();
    accessKey = ready.at("accessKey").get<std::string>();
    secretKey = ready.at("secretKey").get<std::string>();
    caFile = ready.at("caFile").get<std::string>();
    const size_t colon = endpoint.rfind(':');
    host = endpoint.substr(8, colon - 8);
    port = std::stoi(endpoint.substr(colon + 1));
  }

  ~S3rverProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  // Stores objects through the checking proxy with signed PUT requests, on a few connections.
  void Put(const std::string& bucket,
           const std::vector<std::pair<std::string, std::string>>& objects) {
    constexpr size_t kConnections = 4;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < kConnections; ++w) {
      workers.emplace_back([&] {
        httplib::SSLClient client(host, port);
        client.set_ca_cert_path(caFile.c_str());
        client.enable_server_certificate_verification(true);
        client.set_keep_alive(true);
        for (size_t i = next++; i < objects.size(); i = next++) {
          const auto& [key, body] = objects[i];
          const std::string path = "/" + bucket + "/" + escapeKey(key);
          const std::string date = FormatHttpDate(std::chrono::system_clock::now());
          const HeaderList signedHeaders = {{"Content-Type", "text/csv"}, {"Date", date}};
          const std::string auth =
              authorizationV2(accessKey, secretKey, stringToSign("PUT", signedHeaders, path));
          const httplib::Headers wire = {{"Date", date}, {"Authorization", auth}};
          auto result = client.Put(path.c_str(), wire, body, "text/csv");
          if (!result || result->status != 200) die(("PUT " + path + " failed").c_str());
        }
      });
    }
    for (auto& worker : workers) worker.join();
  }

  // Removes one object through the checking proxy.
  void Delete(const std::string& bucket, const std::string& key) {
    httplib::SSLClient client(host, port);
    client.set_ca_cert_path(caFile.c_str());
    client.enable_server_certificate_verification(true);
    const std::string path = "/" + bucket + "/" + escapeKey(key);
    const std::string date = FormatHttpDate(std::chrono::system_clock::now());
    const std::string auth =
        authorizationV2(accessKey, secretKey, stringToSign("DELETE", {{"Date", date}}, path));
    auto result = client.Delete(path.c_str(), {{"Date", date}, {"Authorization", auth}});
    if (!result || result->status != 204) die(("DELETE " + path + " failed").c_str());
  }

  // Where the server listens and the credentials it takes, read by the tests.
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string caFile;
  std::string host;
  int port = 0;

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "s3rver fixture: %s\n", what);
    std::abort();
  }
  pid_t pid = -1;  // the server's process
};

}  // namespace quelt::testing
