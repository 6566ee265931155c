// The HTTP settings of one API client.
#pragma once

#include <chrono>
#include <string>

namespace quelt::cloud_sdk::core {

struct HttpConfig {
  // Limit on one whole exchange: connecting, sending, waiting and reading the body.
  std::chrono::milliseconds Timeout = std::chrono::seconds(120);
  int Retries = 0;  // carried, never consulted: calls are not retried
  bool AllowRedirects = false;
  bool IgnoreContentTypeForGetRequest = false;
  std::string SigningAlgorithm = "HmacSHA256";
  // Certificate authority for a private deployment or a test: a bundle file and/or a folder of
  // hashed certificates, each replacing the system's default of its kind. Both empty:
  // SSL_CERT_FILE / SSL_CERT_DIR from the environment, as OpenSSL reads them. Server
  // certificates and host names are always verified.
  std::string CaFile;
  std::string CaPath;
};

// 120 seconds, no retries, "HmacSHA256".
inline HttpConfig DefaultHttpConfig() { return HttpConfig{}; }

}  // namespace quelt::cloud_sdk::core
