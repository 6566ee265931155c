// The storage client against a real S3 server; every request we send passes the emulator's
// independent version-2 signature check before s3rver sees it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage-sdk/brumo/client.h"
#include "testing/s3rver/s3rver_fixture.h"

namespace quelt::storage_sdk::brumo {
namespace {

using ::testing::StartsWith;

// One server process serves the whole suite, so objects stored by one test stay visible to the
// others. The tests stay apart by prefix: "out/q1/" for paging and "out/q 1/" for escaping.
class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ::quelt::testing::S3rverProcess({"bkt"});
    // "other/x.csv" lies outside the prefixes that are listed, so a listing that ignored its
    // prefix would show it. The second key mixes a space, a plus sign and non-ASCII letters, which
    // are escaped in different ways.
    server_->Put("bkt", {{"other/x.csv", "x\n"}, {"out/q 1/é+ü.csv", "a,b\nc,d\n"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // An empty secretKey stands for the server's own key; passing another one makes the signature
  // check fail.
  std::unique_ptr<BrumoClient> Client(std::string secretKey = "") {
    auto client =
        BrumoClient::New(server_->accessKey, secretKey.empty() ? server_->secretKey : secretKey,
                         server_->endpoint, {WithCaFile(server_->caFile)});
    // Fatal assertions need a function returning void, so this one can only record the failure.
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  static ::quelt::testing::S3rverProcess* server_;
};

quelt::testing::S3rverProcess* S3rverTest::server_ = nullptr;

TEST_F(S3rverTest, ListsPagesWithMarkers) {
  std::vector<std::pair<std::string, std::string>> objects;
  // Zero padding to five digits makes byte order equal number order, so the first and last keys
  // are known in advance.
  for (int i = 0; i < 2500; ++i) objects.emplace_back(fmt::format("out/q1/part-{:05}.csv", i), "");
  server_->Put("bkt", objects);
  auto client = Client();
  ListObjectsInput input{.Bucket = "bkt"};
  input.ListObjsInput.Prefix = "out/q1/";
  input.ListObjsInput.MaxKeys = 1000;
  std::vector<size_t> pages;
  std::vector<std::string> keys;
  while (true) {
    auto page = client->ListObjects(&input);
    ASSERT_TRUE(page) << page.error().message();
    pages.push_back(page->Contents.size());
    for (const auto& content : page->Contents) keys.push_back(content.Key);
    if (!page->IsTruncated) break;
    // The marker is the last key already received, and the next page continues after it.
    EXPECT_EQ(page->NextMarker, keys.back());
    input.Marker = page->NextMarker;
  }
  // 2500 keys at 1000 a page give two full pages and a rest of 500, which is the one that is not
  // truncated.
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_EQ(keys.front(), "out/q1/part-00000.csv");
  EXPECT_EQ(keys.back(), "out/q1/part-02499.csv");
}

TEST_F(S3rverTest, DownloadsAnObjectWhoseKeyNeedsEscaping) {
  auto client = Client();
  GetObjectInput input;
  input.GetObjectMetadataInput = {.Bucket = "bkt", .Key = "out/q 1/é+ü.csv"};
  auto object = client->GetObject(&input);
  ASSERT_TRUE(object) << object.error().message();
  auto body = readAll(*object->Body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "a,b\nc,d\n");
  // Two lines of three characters and a line feed make 8 bytes.
  EXPECT_EQ(object->ContentLength, 8);

  // Lists the same object to check that its key comes back unescaped, exactly as it was stored.
  ListObjectsInput list{.Bucket = "bkt"};
  list.ListObjsInput.Prefix = "out/q 1/";
  auto page = client->ListObjects(&list);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Contents.size(), 1u);
  EXPECT_EQ(page->Contents[0].Key, "out/q 1/é+ü.csv");
  EXPECT_EQ(page->Contents[0].Size, 8);
}

TEST_F(S3rverTest, ServiceErrorsCarryTheStatusAndCode) {
  struct Case {
    std::string bucket;
    std::string key;  // empty: a listing
    std::string secret;
    // Only the start is compared, because the request ID that follows differs between requests.
    std::string prefix;
  };
  const Case cases[] = {
      {"bkt", "out/none.csv", "",
       "brumo: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=The "
       "specified key does not exist., RequestId="},
      {"nobucket", "", "",
       "brumo: service returned error: Status=404 Not Found, Code=NoSuchBucket, Message=The "
       "specified bucket does not exist, RequestId="},
      {"bkt", "", "wrong-secret",
       "brumo: service returned error: Status=403 Forbidden, Code=SignatureDoesNotMatch, "
       "Message=The request signature we calculated does not match the signature you provided. "
       "Check your key and signing method., RequestId="},
  };
  for (const auto& c : cases) {
    // The secret is fixed when a client is made, so each row needs its own.
    auto client = Client(c.secret);
    std::string message;
    if (c.key.empty()) {
      ListObjectsInput input{.Bucket = c.bucket};
      auto page = client->ListObjects(&input);
      ASSERT_FALSE(page) << c.prefix;
      message = page.error().message();
    } else {
      GetObjectInput input;
      input.GetObjectMetadataInput = {.Bucket = c.bucket, .Key = c.key};
      auto object = client->GetObject(&input);
      ASSERT_FALSE(object) << c.prefix;
      message = object.error().message();
    }
    EXPECT_THAT(message, StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace quelt::storage_sdk::brumo
