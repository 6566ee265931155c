#include "storage-sdk/brumo/signer.h"

#include <gtest/gtest.h>

namespace quelt::storage_sdk::brumo {
namespace {

TEST(SignerTest, SignsThePublishedVersionTwoExample) {
  // The worked example of the S3 version-2 signature documentation.
  const HeaderList headers = {{"Host", "johnsmith.s3.amazonaws.com"},
                              {"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}};
  const std::string toSign = stringToSign("GET", headers, "/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(toSign, "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(
      authorizationV2("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", toSign),
      "AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
}

TEST(SignerTest, StringToSignOrdersExtensionHeadersAndTrimsMetadataValues) {
  const HeaderList headers = {
      {"X-Amz-Meta-Tag", " a "}, {"x-amz-meta-tag", "b "}, {"Content-Type", "text/csv"},
      {"x-amz-acl", "private"},  {" Date ", "D"},          {"User-Agent", "ignored"},
      {"Content-MD5", "md5"},
  };
  EXPECT_EQ(stringToSign("put", headers, "/b/k"),
            "PUT\nmd5\ntext/csv\nD\nx-amz-acl:private\nx-amz-meta-tag:a,b\n/b/k");
}

TEST(SignerTest, AddressesInBothStyles) {
  const urlHolder endpoint{.scheme = "https", .host = "storage.example", .port = 443};
  struct Case {
    bool pathStyle;
    std::string key;
    std::string url;
    std::string resource;
  };
  const Case cases[] = {
      {false, "", "https://bkt.storage.example:443", "/bkt/"},
      {false, "out/q 1/é.csv", "https://bkt.storage.example:443/out/q%201/%C3%A9.csv",
       "/bkt/out/q%201/%C3%A9.csv"},
      {true, "", "https://storage.example:443/bkt", "/bkt"},
      {true, "a+b~c/d", "https://storage.example:443/bkt/a%2Bb~c/d", "/bkt/a%2Bb~c/d"},
      {false, "bad\xff", "https://bkt.storage.example:443/bad%EF%BF%BD", "/bkt/bad%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    const RequestAddress address = buildRequestAddress(endpoint, c.pathStyle, "bkt", c.key, {});
    EXPECT_EQ(address.url, c.url) << c.key;
    EXPECT_EQ(address.canonicalResource, c.resource) << c.key;
  }
}

TEST(SignerTest, QueryIsOrderedAndOnlySubResourcesAreSigned) {
  const urlHolder endpoint{.scheme = "https", .host = "h", .port = 8443};
  const RequestAddress listing =
      buildRequestAddress(endpoint, false, "bkt", "",
                          {{"prefix", "out/q 1"}, {"max-keys", "1000"}, {"marker", "out/a&b"}});
  EXPECT_EQ(listing.url, "https://bkt.h:8443?marker=out%2Fa%26b&max-keys=1000&prefix=out%2Fq+1");
  EXPECT_EQ(listing.canonicalResource, "/bkt/");

  const RequestAddress sub = buildRequestAddress(
      endpoint, false, "bkt", "k",
      {{"acl", ""}, {" versionId ", "v 1"}, {"X-Amz-Thing", "x/y"}, {"other", "o"}});
  EXPECT_EQ(sub.url, "https://bkt.h:8443/k?X-Amz-Thing=x%2Fy&acl&other=o&versionId=v+1");
  EXPECT_EQ(sub.canonicalResource, "/bkt/k?X-Amz-Thing=x/y&acl&versionId=v 1");
}

TEST(SignerTest, RecognisesSubResourceNames) {
  for (const char* name : {"acl", "ACL", "response-content-type", "mirrorBackToSource",
                           "x-amz-anything", "uploadId", "name"}) {
    EXPECT_TRUE(isSubResource(name)) << name;
  }
  for (const char* name : {"prefix", "marker", "max-keys", "delimiter", "x-amz", "acls"}) {
    EXPECT_FALSE(isSubResource(name)) << name;
  }
}

TEST(SignerTest, RecognisesDottedIPv4Addresses) {
  for (const char* host : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.22.133"}) {
    EXPECT_TRUE(isIPv4(host)) << host;
  }
  for (const char* host : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.0004", "a.b.c.d", "1..2.3",
                           "localhost", "", "1.2.3.4.", "66666666666666666666666.0.0.1"}) {
    EXPECT_FALSE(isIPv4(host)) << host;
  }
}

TEST(SignerTest, UnescapesQueryComponents) {
  std::string out;
  ASSERT_TRUE(queryUnescape("a+b%2Fc%C3%A9", &out));
  EXPECT_EQ(out, "a b/c\xC3\xA9");
  EXPECT_FALSE(queryUnescape("bad%2", &out));
  EXPECT_FALSE(queryUnescape("bad%zz", &out));
}

}  // namespace
}  // namespace quelt::storage_sdk::brumo
