/*
 * Checks how result paths are split, how the storage endpoint is chosen, how listings are paged
 * and which objects count as query results. Tests that need answers a real server would not give,
 * or need proof that no request went out, hand Brumo a fake IBrumoClient; the rest talk to one
 * s3rver process. A fake moves into Brumo, so a test copies the fake's shared counter or marker
 * list first and reads it afterwards. Failures are checked twice, in the returned error and in the
 * captured log, because callers and operators both depend on those texts.
 */
#include "client/brumo/brumo.h"

#include "client/brumo/csv_reader.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

#include "storage-sdk/brumo/listing_pages.h"
#include "testing/log_capture.h"
#include "testing/s3rver/s3rver_fixture.h"

namespace quelt::client::brumo {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using ::quelt::testing::CaptureSink;

// The order of the members matters: the logger's initializer copies sink, and members are
// initialized in the order they are declared. Tests keep the whole struct alive and read the
// logged lines back through sink.
struct CapturedLogger {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logutils::hostLogWrapper logger{
      platform::hostlog::Logger::New({.level = platform::hostlog::Level::Debug, .output = sink})};
};

TEST(BrumoPathTest, SplitsResultPaths) {
  struct Case {
    std::string path;
    std::string bucket;
    std::string prefix;
  };
  const Case cases[] = {
      {"brumo://bkt/out/q42", "bkt", "out/q42"},
      {"bkt/out/q42", "bkt", "out/q42"},
      {"brumo://bkt", "bkt", ""},
      {"brumo://bkt/out/q42/", "bkt", "out/q42/"},
      {"brumo://", "", ""},
      {"BRUMO://bkt/out", "BRUMO:", "/bkt/out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BucketAndPrefix(c.path), std::make_pair(c.bucket, c.prefix)) << c.path;
    EXPECT_EQ(Bucket(c.path), c.bucket) << c.path;
  }
}

using ::quelt::testing::ScopedEnv;

TEST(BrumoEndpointTest, BuildsTheEndpointFromTheRegion) {
  // The region decides the endpoint only while this variable supplies none, so a value inherited
  // from the environment must not reach the expectations below.
  ScopedEnv none(kStorageEndpointVariable, nullptr);
  EXPECT_EQ(StorageEndpoint("cn-north-4"), "https://brumo.cn-north-4.ormelocloud.com");
  // This region lives under a different domain, so the host cannot be built from one pattern for
  // all regions.
  EXPECT_EQ(StorageEndpoint("cn-north-7"), "https://brumo.cn-north-7.ormelo-ulanqab.cn");
  auto client = NewBrumoClient({.Region = "ap-southeast-1", .AccessKey = "ak", .SecretKey = "sk"});
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->config().urlHolder.host, "brumo.ap-southeast-1.ormelocloud.com");
  // The endpoint names no port; 443 follows from the https scheme.
  EXPECT_EQ((*client)->config().urlHolder.port, 443);
  {
    // An empty value counts as unset and the region still decides. The inner block ends this
    // setting before the next one begins.
    ScopedEnv empty(kStorageEndpointVariable, "");
    EXPECT_EQ(StorageEndpoint("cn-north-4"), "https://brumo.cn-north-4.ormelocloud.com");
  }
  // A value that is not empty replaces the endpoint whole, whatever the region.
  ScopedEnv local(kStorageEndpointVariable, "https://127.0.0.1:9000");
  EXPECT_EQ(StorageEndpoint("cn-north-7"), "https://127.0.0.1:9000");
}

TEST(BrumoEndpointTest, ARegionThatIsNotAHostNameFragmentFails) {
  ScopedEnv none(kStorageEndpointVariable, nullptr);
  CapturedLogger log;
  // The region becomes part of the host name, where a slash or question mark would end the host
  // early and send requests elsewhere.
  auto client = NewBrumoClient({.Region = "evil.example/x?"}, log.logger);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(),
              ::testing::StartsWith("new brumo client error:invalid region"));
}

TEST(BrumoEndpointTest, ReportsAClientThatCannotBeMade) {
  // Blanks are not the same as an empty value: they do not fall back to the region's endpoint,
  // although this region is a valid one, and making the client fails.
  ScopedEnv blank(kStorageEndpointVariable, "  ");
  CapturedLogger log;
  auto client = NewBrumoClient({.Region = "cn-north-4"}, log.logger);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "new brumo client error:endpoint is not set");
  // The failure is logged once, with the same text the caller receives.
  EXPECT_THAT(log.sink->Messages(), ElementsAre("new brumo client error:endpoint is not set"));
}

// Pages scripted in memory: s3rver always sends NextMarker, never repeats one and never sends an
// empty truncated page, so these listings cannot come from it.
class ScriptedListing final : public IBrumoClient {
 public:
  explicit ScriptedListing(std::vector<ListObjectsOutput> pages) : pages_(std::move(pages)) {}
  Result<GetObjectOutput> GetObject(const GetObjectInput*) const override {
    return Fail("not scripted");
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput* input) const override {
    // Recording the marker first makes the size of the list the number of this call: after the
    // first call it is 1, which selects pages_[0].
    markers->push_back(input->Marker);
    // A request too many gets an error instead of an index past the vector, and its extra marker
    // also breaks the comparison in the test.
    if (markers->size() > pages_.size()) return Fail("listed past the last page");
    return pages_[markers->size() - 1];
  }
  // Held by pointer so that the const ListObjects can append to it and the test can still read it
  // once Brumo owns the client.
  std::shared_ptr<std::vector<std::string>> markers = std::make_shared<std::vector<std::string>>();

 private:
  std::vector<ListObjectsOutput> pages_;
};

ListObjectsOutput Page(std::vector<std::string> keys, bool truncated, std::string nextMarker) {
  ListObjectsOutput page;
  // Size 1 keeps these objects from being empty ones.
  for (auto& key : keys) page.Contents.push_back({.Key = std::move(key), .Size = 1});
  page.IsTruncated = truncated;
  page.NextMarker = std::move(nextMarker);
  return page;
}

TEST(BrumoListTest, StopsAtAnEmptyPageOrAMissingMarker) {
  struct Case {
    std::vector<ListObjectsOutput> pages;
    std::vector<std::string> markers;
    std::string error;  // empty: success with keys a and b
  };
  // The first listing ends in success because its last page has no objects, even though it claims
  // to be truncated. The second has objects but no marker to go on from, so ending there would
  // silently lose results. In the third, m1 comes back after m2, which a comparison with the
  // previous marker alone would miss; the error comes before a fourth request, so only three
  // markers are recorded.
  const Case cases[] = {
      {{Page({"a"}, true, "a"), Page({"b"}, true, "b"), Page({}, true, "")}, {"", "a", "b"}, ""},
      {{Page({"a", "b"}, true, "")},
       {""},
       "list brumo objs error:truncated listing page carries no NextMarker"},
      {{Page({"a"}, true, "m1"), Page({"b"}, true, "m2"), Page({"c"}, true, "m1")},
       {"", "m1", "m2"},
       "list brumo objs error:brumo: listing repeats the marker m1"},
  };
  for (const auto& c : cases) {
    auto client = std::make_unique<ScriptedListing>(c.pages);
    auto markers = client->markers;
    CapturedLogger log;
    Brumo brumo(std::make_shared<Config>(), std::move(client), log.logger);
    auto objects = brumo.ListObjs("brumo://bkt/out");
    // Checked before the outcome, since a wrong sequence of requests matters even when the final
    // result looks right.
    EXPECT_EQ(*markers, c.markers);
    if (c.error.empty()) {
      ASSERT_TRUE(objects) << objects.error().message();
      ASSERT_EQ(objects->size(), 2u);
      EXPECT_EQ((*objects)[1].Key, "b");
    } else {
      ASSERT_FALSE(objects);
      EXPECT_EQ(objects.error().message(), c.error);
      EXPECT_THAT(log.sink->Messages(), ElementsAre(c.error));
    }
  }
}

// Answers every call with a failure and counts it: nothing may reach it.
class RefusingClient final : public IBrumoClient {
 public:
  Result<GetObjectOutput> GetObject(const GetObjectInput*) const override {
    ++*calls;
    return Fail("sent");
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput*) const override {
    ++*calls;
    return Fail("sent");
  }
  // Shared with the test, which reads the count after the client has moved into Brumo, and even
  // after Brumo has moved into a reader.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
};

// The bucket of a result path names a host under the storage endpoint (or a path segment), so
// only DNS-style names pass, before any request.
TEST(BrumoPathTest, AnInvalidBucketFailsBeforeAnyRequest) {
  // 63 characters is the longest name accepted; the case that adds one more b has 64 and fails. At
  // the short end, bkt passes with three and ab fails with two.
  const std::string longest(63, 'b');
  const struct {
    std::string path;
    std::string bucket;  // in the message; "" with `valid`
    bool valid = false;
  } cases[] = {
      {"brumo://bkt/out", "", true},
      {"brumo://a.b-c9/out", "", true},
      {"brumo://" + longest + "/out", "", true},
      {"brumo://127.0.0.2:18098#/x", "127.0.0.2:18098#"},
      {"brumo://evil.example@bkt/x", "evil.example@bkt"},
      {"brumo://bkt?x=1/x", "bkt?x=1"},
      {"brumo://Bkt/out", "Bkt"},
      {"brumo://bkt_1/out", "bkt_1"},
      {"brumo://b%2e/out", "b%2e"},
      {"brumo://ab/out", "ab"},
      {"brumo://" + longest + "b/out", longest + "b"},
      {"brumo://-bkt/out", "-bkt"},
      {"brumo://bkt./out", "bkt."},
      {"brumo://a..b/out", "a..b"},
      {"brumo:///out", ""},
      {"brumo://", ""},
  };
  for (const auto& c : cases) {
    auto client = std::make_unique<RefusingClient>();
    auto calls = client->calls;
    CapturedLogger log;
    auto brumo = std::make_unique<Brumo>(std::make_shared<Config>(), std::move(client), log.logger);
    const std::string bucket = Bucket(c.path);
    if (c.valid) {
      EXPECT_TRUE(CheckBucket(bucket)) << c.path;
      // The call fails here only because the client refuses it. The count of one shows that the
      // name passed the check, and that the failed request was not repeated.
      EXPECT_FALSE(brumo->ListObjs(c.path)) << c.path;
      EXPECT_EQ(*calls, 1) << c.path;
      continue;
    }
    const std::string message = "invalid bucket name in result path: " + c.bucket;
    // Each of the four entry points below has to reject the bucket by itself, as callers may use
    // any one of them without the others.
    auto listed = brumo->ListQueryResultObjs(c.path);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().message(), message);
    auto fetched = brumo->GetObject(bucket, "out/part-0.csv");
    ASSERT_FALSE(fetched) << c.path;
    EXPECT_EQ(fetched.error().message(), message);
    // GetQueryId has no error to return: a failure gives an empty id and shows only in the log.
    EXPECT_EQ(brumo->GetQueryId(c.path), "");
    // This takes ownership of brumo, so it must be the last of the four calls.
    auto reader = NewCsvReader(c.path, std::move(brumo), log.logger);
    ASSERT_FALSE(reader) << c.path;
    EXPECT_EQ(reader.error().message(), message);
    EXPECT_EQ(*calls, 0) << c.path;
    // One line for each call, in call order. The third comes from GetQueryId, which puts its own
    // prefix before the shared message.
    EXPECT_THAT(
        log.sink->Messages(),
        ElementsAre(message, message, "fetch metadata.json file error:" + message, message));
  }
}

// A listing whose every page is truncated, each with a new marker.
class EndlessListing final : public IBrumoClient {
 public:
  Result<GetObjectOutput> GetObject(const GetObjectInput*) const override {
    return Fail("not scripted");
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput*) const override {
    ++*pages;
    // The count goes up before it is used, so the markers run "1", "2", "3" and so on. None
    // repeats, which leaves the page limit as the only thing that can stop the listing.
    return Page({"k"}, true, std::to_string(*pages));
  }
  std::shared_ptr<size_t> pages = std::make_shared<size_t>(0);
};

TEST(BrumoListTest, AListingWithoutEndStopsAtItsPageLimit) {
  auto client = std::make_unique<EndlessListing>();
  auto pages = client->pages;
  CapturedLogger log;
  Brumo brumo(std::make_shared<Config>(), std::move(client), log.logger);
  auto objects = brumo.ListObjs("brumo://bkt/out");
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message(), "list brumo objs error:brumo: listing passes 100000 pages");
  // The count equals the limit exactly, so the listing gives up without sending one more request.
  EXPECT_EQ(*pages, storage_sdk::brumo::kMaxListingPages);
}

// Starts one server for the whole suite, as launching a process for each test would be slow. Tests
// share its bucket and stay apart by using different key prefixes, so a new test should pick a
// prefix of its own. The log belongs to the fixture object, which googletest creates afresh for
// each test.
class BrumoStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ::quelt::testing::S3rverProcess({"bkt"});
    const std::string s = "x\n";
    // Each prefix is one result directory with its own kind of metadata. In r8 the query id "data"
    // also occurs in the name metadata.json, so matching names alone would wrongly keep that file.
    // In r9 the padding alone fills the size limit, and the JSON around it pushes the object over.
    server_->Put("bkt", {
                            {"r1/metadata.json", R"({"queryId":"q1","jobId":"j"})"},
                            {"r1/part-00000-q1.csv", s},
                            {"r1/part-00001-q1.csv", ""},
                            {"r1/part-00000-q2.csv", s},
                            {"r1/_SUCCESS", ""},
                            {"r2/part-q1.csv", s},
                            {"r2/part-q2.csv", s},
                            {"r3/metadata.json", R"({"queryId":null})"},
                            {"r3/part-q1.csv", s},
                            {"r4/metadata.json", R"({"queryId":5})"},
                            {"r4/part-q1.csv", s},
                            {"r5/metadata.json", "not json"},
                            {"r5/part-q1.csv", s},
                            {"r6/metadata.json", R"({"QUERYID":"q2","other":[1]})"},
                            {"r6/part-q1.csv", s},
                            {"r6/part-q2.csv", s},
                            {"r7/metadata.json", R"({"jobId":"j"})"},
                            {"r7/part-q1.csv", s},
                            {"r8/metadata.json", R"({"queryId":"data"})"},
                            {"r8/part-00000-data.csv", s},
                            {"r9/metadata.json", R"({"queryId":"q1","pad":")" +
                                                     std::string(kMaxMetadataBytes, 'x') + R"("})"},
                            {"r9/part-q1.csv", s},
                            {"r9/part-q2.csv", s},
                        });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::unique_ptr<Brumo> NewBrumo() {
    // The server's own CA file is passed along so that the client can verify its certificate.
    auto client = storage_sdk::brumo::BrumoClient::New(
        server_->accessKey, server_->secretKey, server_->endpoint,
        {storage_sdk::brumo::WithCaFile(server_->caFile)});
    EXPECT_TRUE(client);
    return std::make_unique<Brumo>(std::make_shared<Config>(),
                                   std::make_unique<brumoClientInner>(std::move(*client)),
                                   log_.logger);
  }

  static std::vector<std::string> Keys(const std::vector<Content>& objects) {
    std::vector<std::string> keys;
    for (const auto& object : objects) keys.push_back(object.Key);
    return keys;
  }

  CapturedLogger log_;
  static ::quelt::testing::S3rverProcess* server_;
};

quelt::testing::S3rverProcess* BrumoStorageTest::server_ = nullptr;

TEST_F(BrumoStorageTest, ListsEveryPageInOrderAndLogsTheTime) {
  std::vector<std::pair<std::string, std::string>> objects;
  // Five padded digits make the listing's lexical order equal to the numeric order, so index 1000
  // must hold part-01000; an object lost or repeated earlier would shift it.
  for (int i = 0; i < 2500; ++i) objects.emplace_back(fmt::format("big/part-{:05}.csv", i), "");
  server_->Put("bkt", objects);
  auto listed = NewBrumo()->ListObjs("brumo://bkt/big/");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2500u);
  EXPECT_EQ(listed->front().Key, "big/part-00000.csv");
  EXPECT_EQ((*listed)[1000].Key, "big/part-01000.csv");
  EXPECT_EQ(listed->back().Key, "big/part-02499.csv");
  // One timing line covers the whole listing, not one for each page.
  EXPECT_THAT(log_.sink->Messages(), ElementsAre(MatchesRegex("Get objects total cost: [0-9]+ms")));
}

TEST_F(BrumoStorageTest, KeepsTheNonEmptyObjectsOfTheQuery) {
  struct Case {
    std::string path;
    std::vector<std::string> keys;
    std::string logLine;  // besides the timing line; a prefix
  };
  // Without a usable query id, all objects with content are kept: r2 has no metadata and keeps
  // both parts. With an id, only matching names stay: r1 drops the q2 part, and also the empty q1
  // part. A null or absent id is no error and logs nothing extra, while a wrong type, broken JSON
  // or excessive size does. The key matches in any letter case, as QUERYID in r6 shows.
  const Case cases[] = {
      {"brumo://bkt/r1", {"r1/part-00000-q1.csv"}, ""},
      {"brumo://bkt/r2",
       {"r2/part-q1.csv", "r2/part-q2.csv"},
       "fetch metadata.json file error:brumo: service returned error: Status=404 Not Found, "
       "Code=NoSuchKey"},
      // Whatever metadata.json holds, it is no result data.
      {"brumo://bkt/r3", {"r3/part-q1.csv"}, ""},
      {"brumo://bkt/r4",
       {"r4/part-q1.csv"},
       "json metadata.json file error:json: cannot unmarshal number into "
       "QueryMetaData.queryId of type string"},
      {"brumo://bkt/r5",
       {"r5/part-q1.csv"},
       "json metadata.json file error:invalid JSON at line 1, column"},
      {"brumo://bkt/r6", {"r6/part-q2.csv"}, ""},
      {"brumo://bkt/r7", {"r7/part-q1.csv"}, ""},
      {"brumo://bkt/r8", {"r8/part-00000-data.csv"}, ""},
      {"brumo://bkt/r9",
       {"r9/part-q1.csv", "r9/part-q2.csv"},
       "read metadata.json file error:metadata.json larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // The log outlives each round, so old lines must go before the counts below mean anything.
    log_.sink->lines.clear();
    auto objects = NewBrumo()->ListQueryResultObjs(c.path);
    ASSERT_TRUE(objects) << objects.error().message();
    EXPECT_EQ(Keys(*objects), c.keys) << c.path;
    const auto lines = log_.sink->Messages();
    ASSERT_EQ(lines.size(), c.logLine.empty() ? 1u : 2u) << c.path;
    if (!c.logLine.empty()) {
      // The listing logs its time first, so a metadata problem is the second line. It never fails
      // the call.
      EXPECT_THAT(lines[1], StartsWith(c.logLine)) << c.path;
    }
  }
}

TEST_F(BrumoStorageTest, AnEmptyListingFetchesNoMetadata) {
  auto objects = NewBrumo()->ListQueryResultObjs("brumo://bkt/nothing-here");
  // A prefix without objects is a success with an empty list, unlike a missing bucket, which is an
  // error.
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_TRUE(objects->empty());
  // A metadata fetch would log its missing object.
  EXPECT_THAT(log_.sink->Messages(), ElementsAre(StartsWith("Get objects total cost: ")));
}

TEST_F(BrumoStorageTest, ReportsStorageFailuresWithTheirTexts) {
  auto brumo = NewBrumo();
  auto noBucket = brumo->ListObjs("brumo://");
  ASSERT_FALSE(noBucket);
  // The bucket check comes before the listing, so the text lacks the "list brumo objs error:"
  // prefix.
  EXPECT_EQ(noBucket.error().message(), "invalid bucket name in result path: ");

  auto missingBucket = brumo->ListQueryResultObjs("brumo://nobucket/out");
  ASSERT_FALSE(missingBucket);
  EXPECT_THAT(missingBucket.error().message(),
              StartsWith("list brumo objs error:brumo: service returned error: Status=404 Not "
                         "Found, Code=NoSuchBucket, Message=The specified bucket does not exist"));
  // The added prefix must not hide the typed error, which callers can use to tell service failures
  // apart.
  EXPECT_NE(missingBucket.error().As<storage_sdk::brumo::BrumoError>(), nullptr);

  auto missingObject = brumo->GetObject("bkt", "r1/none.csv");
  ASSERT_FALSE(missingObject);
  EXPECT_THAT(missingObject.error().message(),
              StartsWith("get brumo obj error:brumo: service returned error: Status=404 Not Found, "
                         "Code=NoSuchKey, Message=The specified key does not exist."));
  // Three failures give three lines: each is logged once, and a failed listing adds no timing
  // line.
  EXPECT_THAT(log_.sink->Messages(),
              ElementsAre(noBucket.error().message(), missingBucket.error().message(),
                          missingObject.error().message()));
}

}  // namespace
}  // namespace quelt::client::brumo
