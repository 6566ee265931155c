/*
 * Runs the certificate script in a fresh temporary folder and ties that folder's life to the
 * returned value.
 */
#include "testing/test_pki.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#ifndef QUELT_SOURCE_DIR
#error "QUELT_SOURCE_DIR must name the repository root"
#endif

namespace quelt::testing {

TestPki MakeTestPki(const std::vector<std::string>& extra_hosts) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char folder[] = "/tmp/quelt-pki-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  std::string command = std::string("bash '") + QUELT_SOURCE_DIR + "/scripts/make-test-pki' '" +
                        folder + "'";
  for (const auto& host : extra_hosts) command += " '" + host + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "make-test-pki failed: %s\n", command.c_str());
    std::abort();
  }
  TestPki pki;
  pki.dir = folder;
  pki.ca_file = pki.dir + "/ca.pem";
  pki.cert_file = pki.dir + "/server.pem";
  pki.key_file = pki.dir + "/server-key.pem";
  // A shared_ptr given a deleter calls it even for a null pointer. The path is captured by value
  // because the struct may be gone by then, and the error code keeps remove_all from throwing.
  pki.cleanup = std::shared_ptr<void>(nullptr, [dir = pki.dir](void*) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return pki;
}

const TestPki& SharedTestPki() {
  static const TestPki pki = MakeTestPki();
  return pki;
}

}  // namespace quelt::testing
