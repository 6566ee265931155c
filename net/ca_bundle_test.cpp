/*
 * Tests the bundle search against imitation hosts, then its place in the choice of trust.
 * HostLayout maps system paths below a temporary folder, where each table row creates its own
 * files and folders, so the first test does not depend on the machine's real certificates. The
 * second test does use the real host and accepts either outcome, as long as TrustedCa and
 * FindCaBundle agree.
 */
#include "net/ca_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/curl.h"
#include "testing/scoped_env.h"

namespace quelt::net {
namespace {

namespace fs = std::filesystem;
using ::quelt::testing::ScopedEnv;
using ::testing::HasSubstr;

// A folder standing in for a host's root, with the bundles of one layout made in it.
class HostLayout {
 public:
  // The process id keeps test processes that run at once apart. Clearing the folder first removes
  // what an aborted run with the same id may have left.
  HostLayout() : root_(fs::temp_directory_path() / ("ca-layout-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~HostLayout() { fs::remove_all(root_); }

  std::string Path(std::string_view systemPath) const {
    // The leading slash has to go: joining root_ with an absolute path would yield that path
    // alone, and the test would write to the real system.
    return (root_ / fs::path(systemPath).relative_path()).string();
  }
  void AddFile(std::string_view systemPath) const {
    fs::create_directories(fs::path(Path(systemPath)).parent_path());
    // The text is no complete certificate, which is enough because the search looks only at the
    // kind of file.
    std::ofstream(Path(systemPath)) << "-----BEGIN CERTIFICATE-----\n";
  }
  void AddFolder(std::string_view systemPath) const { fs::create_directories(Path(systemPath)); }
  // The usual bundle paths, moved under this root.
  std::vector<std::string> Candidates() const {
    std::vector<std::string> paths;
    for (const std::string_view path : kSystemCaBundles) paths.push_back(Path(path));
    return paths;
  }

 private:
  fs::path root_;
};

TEST(FindCaBundleTest, TakesTheFirstBundleOfTheHostsLayout) {
  struct Case {
    const char* name;
    std::vector<std::string_view> files;    // bundles present
    std::vector<std::string_view> folders;  // folders standing where a bundle might
    std::string_view want;                  // empty: none found
  };
  // Rows with several files pin the order of the search, and the folder row shows that a wrong
  // kind of entry is passed over instead of ending it.
  const Case cases[] = {
      {"Debian and Ubuntu",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"Red Hat", {"/etc/pki/tls/certs/ca-bundle.crt"}, {}, "/etc/pki/tls/certs/ca-bundle.crt"},
      {"Red Hat, extracted only",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"SUSE",
       {"/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/ca-bundle.pem"},
       {},
       "/etc/ssl/ca-bundle.pem"},
      {"cert.pem alone", {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem"},
      {"Alpine: both, Debian's path first",
       {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"a folder is not a bundle",
       {"/etc/ssl/cert.pem"},
       {"/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/cert.pem"},
      {"none at all", {}, {"/etc/ssl/certs"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and removed at its end, so no row sees the files of another.
    const HostLayout host;
    for (const auto path : c.files) host.AddFile(path);
    for (const auto path : c.folders) host.AddFolder(path);
    const std::vector<std::string> paths = host.Candidates();
    // These views point into the strings of `paths`, which must therefore stay alive and unchanged
    // until the search and the checks are over.
    const std::vector<std::string_view> candidates(paths.begin(), paths.end());
    auto found = FindCaBundle(candidates);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_THAT(found.error().message(), HasSubstr("no trusted certificate authorities"));
      for (const auto& path : paths) EXPECT_THAT(found.error().message(), HasSubstr(path));
      EXPECT_THAT(found.error().message(), HasSubstr("SSL_CERT_FILE"));
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, host.Path(c.want));
    }
  }
}

// With nothing configured and nothing in the environment, the host's bundle is trusted, and a
// host without one gets a transfer that fails before anything is sent, saying what was tried.
TEST(FindCaBundleTest, TheEnvironmentComesBeforeTheHostsBundles) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  // Two empty arguments mean nothing is configured, which sends TrustedCa on to the environment
  // and then to the host.
  const CaLocation ca = TrustedCa("", "");
  auto system = FindCaBundle();
  if (system) {
    EXPECT_EQ(ca.file, *system);
  } else {
    EXPECT_EQ(ca.missing, system.error().message());
  }
  EXPECT_TRUE(ca.dir.empty());

  // Neither file nor folder, only the reason. ApplySecureDefaults must refuse this before it sets
  // an option, and pass the reason on word for word.
  const CaLocation none{"", "", "no trusted certificate authorities: none of /x exists"};
  EasyHandle handle;
  ASSERT_TRUE(handle);
  auto secured = ApplySecureDefaults(handle.get(), none);
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().message(), none.missing);
}

}  // namespace
}  // namespace quelt::net
