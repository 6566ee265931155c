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

// One parse serves every connection until the bundle changes, and sessions are shared only under
// one parse; a bundle that cannot be read yields nothing, so libcurl loads (and refuses) it as it
// always has.
TEST(TrustStoreTest, ParsedOnceAndAgainWhenTheBundleChanges) {
  const testing::TestPki& pki = testing::SharedTestPki();
  const std::string bundle = pki.dir + "/bundle.pem";
  std::filesystem::copy_file(pki.ca_file, bundle);

  const Trust* first = TrustFor(bundle, "");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->sessions, nullptr);
  EXPECT_EQ(TrustFor(bundle, ""), first);
  // Another location: another store, and sessions of its own.
  const Trust* other = TrustFor(pki.ca_file, "");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->store, first->store);
  EXPECT_NE(other->sessions, first->sessions);

  // Rewritten with a second certificate (a new file, as package managers replace bundles).
  const std::string next = pki.dir + "/bundle.next";
  std::ofstream(next) << Read(pki.ca_file) << Read(pki.cert_file);
  std::filesystem::rename(next, bundle);
  const Trust* second = TrustFor(bundle, "");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->store, first->store);
  EXPECT_NE(second->sessions, first->sessions);  // nothing verified by the old bundle resumes
  EXPECT_EQ(TrustFor(bundle, ""), second);

  EXPECT_EQ(TrustFor(pki.dir + "/missing.pem", ""), nullptr);
  std::ofstream(pki.dir + "/empty.pem") << "no certificate here\n";
  EXPECT_EQ(TrustFor(pki.dir + "/empty.pem", ""), nullptr);
}

}  // namespace
}  // namespace quelt::net
