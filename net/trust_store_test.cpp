#include "net/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/test_pki.h"

namespace quelt::net {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One parse serves every connection until the bundle changes; a bundle that cannot be read
// yields no store, so libcurl loads (and refuses) it as it always has.
TEST(TrustStoreTest, ParsedOnceAndAgainWhenTheBundleChanges) {
  const testing::TestPki& pki = testing::SharedTestPki();
  const std::string bundle = pki.dir + "/bundle.pem";
  std::filesystem::copy_file(pki.ca_file, bundle);

  X509_STORE* first = TrustStoreFor(bundle, "");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TrustStoreFor(bundle, ""), first);
  EXPECT_NE(TrustStoreFor(pki.ca_file, ""), first);  // another location, another store

  // Rewritten with a second certificate (a new file, as package managers replace bundles).
  const std::string next = pki.dir + "/bundle.next";
  std::ofstream(next) << Read(pki.ca_file) << Read(pki.cert_file);
  std::filesystem::rename(next, bundle);
  X509_STORE* second = TrustStoreFor(bundle, "");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(TrustStoreFor(bundle, ""), second);

  EXPECT_EQ(TrustStoreFor(pki.dir + "/missing.pem", ""), nullptr);
  std::ofstream(pki.dir + "/empty.pem") << "no certificate here\n";
  EXPECT_EQ(TrustStoreFor(pki.dir + "/empty.pem", ""), nullptr);
}

}  // namespace
}  // namespace quelt::net
