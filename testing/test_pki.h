// A throw-away certificate authority and a server certificate for localhost, 127.0.0.1 and ::1,
// made fresh for a test process by scripts/make-test-pki. The files live in a private temporary
// folder that is removed when the last copy of the TestPki goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quelt::testing {

struct TestPki {
  std::string dir;
  std::string ca_file;    // the CA certificate clients trust
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
  std::shared_ptr<void> cleanup;
};

// Aborts the test program when the files cannot be made: no test can run without them.
TestPki MakeTestPki(const std::vector<std::string>& extra_hosts = {});

// The same PKI for every caller in this process, made on first use.
const TestPki& SharedTestPki();

}  // namespace quelt::testing
