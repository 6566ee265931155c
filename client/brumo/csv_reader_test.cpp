/*
 * Runs the reader over small objects in a local S3 server process. A recording layer between
 * reader and storage client writes down each get and close and can make a chosen body fail. Most
 * tests create a reader, drain it into owned strings, then compare the records, the ordered event
 * list and the captured log lines. The server is shared by the suite, while the event list, the
 * log sink and the faults belong to one test. The size limit is tested without the server, over a
 * stub whose body never ends.
 */
#include "client/brumo/csv_reader.h"

#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/s3rver/s3rver_fixture.h"

namespace quelt::client::brumo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Records = std::vector<std::vector<std::string>>;

using ::quelt::testing::CaptureSink;

// What the reader did to the storage, in order, and the faults to act out. The storage itself is
// the real s3rver; this only watches the calls and can make a body fail.
struct Watch {
  // Entries are "get " or "close " plus the key, added before the call is passed on, so a failed
  // request is listed too.
  std::vector<std::string> events;
  std::string failCloseOf;  // key whose Close fails
  std::string failReadOf;   // key whose body breaks after its first bytes
};

class WatchedBody final : public storage_sdk::brumo::ReadCloser {
 public:
  WatchedBody(std::unique_ptr<storage_sdk::brumo::ReadCloser> inner, std::string key,
              std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), key_(std::move(key)), watch_(std::move(watch)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Only a body that has already delivered something breaks, so the fault falls in the middle of
    // reading and not at its start.
    if (key_ == watch_->failReadOf && delivered_ > 0) return Fail("connection reset by peer");
    // The failing body gives at most 2 bytes at once: of "c,d\n" the reader gets at most "c," and
    // the break cuts the record in two.
    auto n = inner_->Read(buffer, key_ == watch_->failReadOf ? std::min<size_t>(size, 2) : size);
    if (n) delivered_ += *n;
    return n;
  }
  Result<void> Close() override {
    watch_->events.push_back("close " + key_);
    // The real body is closed even when a failure is acted out, so the fault leaves no connection
    // open.
    auto closed = inner_->Close();
    if (key_ == watch_->failCloseOf) return Fail("close failed on purpose");
    return closed;
  }

 private:
  std::unique_ptr<storage_sdk::brumo::ReadCloser> inner_;
  std::string key_;
  std::shared_ptr<Watch> watch_;
  size_t delivered_ = 0;
};

class WatchedClient final : public IBrumoClient {
 public:
  WatchedClient(std::unique_ptr<IBrumoClient> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  Result<GetObjectOutput> GetObject(const GetObjectInput* input) const override {
    // Copied because the key is needed again after the request, for the body's wrapper.
    const std::string key = input->GetObjectMetadataInput.Key;
    watch_->events.push_back("get " + key);
    auto object = inner_->GetObject(input);
    // Only a successful answer has a body to wrap; a failure passes through with its own text.
    if (object) object->Body = std::make_unique<WatchedBody>(std::move(object->Body), key, watch_);
    return object;
  }
  // Listings leave no event, so the expected lists hold gets and closes only.
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput* input) const override {
    return inner_->ListObjects(input);
  }

 private:
  std::unique_ptr<IBrumoClient> inner_;
  std::shared_ptr<Watch> watch_;
};

// How an object's text ends: every record is returned, the last one with or without its
// terminator; a quoted field that the end leaves open fails the read, naming the object.
const struct {
  // In the row whose text is "a"x the closing quote ends the first record, and x becomes a record
  // of its own.
  std::string text;
  // In the row that opens a quote before c, that quote takes in the line break and all that
  // follows, so {a, b} is the only record before the failure.
  Records records;  // before the failure, if any
  // The Reader's part of the message; empty when the object is read to its end without a failure.
  std::string error;
} kEnds[] = {
    {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
    {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"x", {{"x"}}, ""},
    {"a,", {{"a", ""}}, ""},
    {"a\n\n", {{"a"}, {""}}, ""},
    {"\"q,\nr\"", {{"q,\nr"}}, ""},
    {"\"\"", {{""}}, ""},
    {"\"a\"x", {{"a"}, {"x"}}, ""},
    {"\"open", {}, "unterminated quoted field"},
    {"a,b\n\"c\nd,e", {{"a", "b"}}, "unterminated quoted field"},
    {"\"a\\\\\",b\n", {}, "unterminated quoted field"},
};

// The test framework builds a new fixture object for each test, so events, faults and log lines
// start empty. Objects put by one test stay on the server for the next ones, which is why a test
// that changes the storage uses its own prefix.
class CsvReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ::quelt::testing::S3rverProcess({"bkt"});
    server_->Put("bkt", {
                            {"two/metadata.json", R"({"queryId":"q1"})"},
                            {"two/part-00000-q1.csv", "a,b\n"},
                            {"two/part-00001-q1.csv", "c,d\n"},
                            {"two/part-00002-q1.csv", ""},
                            {"open/part-q1-0.csv", "a,b\nno terminator"},
                            {"open/part-q1-1.csv", "\"quoted, field\",x\n"},
                            {"empty/metadata.json", R"({"queryId":"q1"})"},
                            {"empty/part-q1.csv", ""},
                        });
    // Each object of kEnds alone under a prefix of its own.
    for (size_t i = 0; i < std::size(kEnds); ++i) {
      // The row's index is the prefix, and the test that walks the table builds the same key again
      // from it.
      server_->Put("bkt", {{"ends/" + std::to_string(i) + "/part-q1.csv", kEnds[i].text}});
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each call makes a new client, but all of them report to the test's one watch_, so the events
  // of two readers end up in the same list.
  std::unique_ptr<Brumo> NewBrumo() {
    auto client = storage_sdk::brumo::BrumoClient::New(
        server_->accessKey, server_->secretKey, server_->endpoint,
        {storage_sdk::brumo::WithCaFile(server_->caFile)});
    EXPECT_TRUE(client);
    return std::make_unique<Brumo>(
        std::make_shared<Config>(),
        std::make_unique<WatchedClient>(std::make_unique<brumoClientInner>(std::move(*client)),
                                        watch_),
        logger_);
  }

  // Every record up to the end, or the first failure's text as a last one-field record.
  static Records ReadToEnd(BrumoReader& reader) {
    Records records;
    std::vector<std::string_view> record;
    while (true) {
      auto more = reader.Read(&record);
      if (!more) {
        // Turning the failure into a record lets one comparison check both the records before it
        // and its text. Reading stops here, so a failure that repeats cannot loop.
        records.push_back({"failed: " + more.error().message()});
        return records;
      }
      if (!*more) return records;
      // The views in record end with the next Read, so the fields are copied into strings before
      // the loop goes on.
      records.emplace_back(record.begin(), record.end());
    }
  }

  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  // Must stay above logger_, whose initializer takes it as its output.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // The level is Debug because the Reader's diagnostic lines, which one test compares, are logged
  // there.
  logutils::hostLogWrapper logger_{
      platform::hostlog::Logger::New({.level = platform::hostlog::Level::Debug, .output = sink_})};
  static ::quelt::testing::S3rverProcess* server_;
};

quelt::testing::S3rverProcess* CsvReaderTest::server_ = nullptr;

TEST_F(CsvReaderTest, AnEndedContextStopsTheReadingBeforeTheNextRequestOrChunk) {
  const Context request = Context::Background().WithCancel();
  auto reader = NewCsvReader("brumo://bkt/two", NewBrumo(), logger_, request);
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<std::string_view> record;
  // Takes {a, b} from the first object and leaves its body open, with the end of that body not yet
  // seen by the caller.
  ASSERT_EQ((*reader)->Read(&record), true);
  request.Cancel();
  // The next chunk of the body is not asked for, and the second object is never fetched.
  auto next = (*reader)->Read(&record);
  ASSERT_FALSE(next);
  // The prefix shows where the read stopped: it was still asking the open body for more bytes. A
  // stop at the second object would read "get brumo obj error:" instead.
  EXPECT_EQ(next.error().message(), "read csv brumo obj error:context canceled");
  // Close still works after the context has ended, and it is what closes the first body in the
  // list below.
  EXPECT_TRUE((*reader)->Close());
  EXPECT_THAT(watch_->events,
              ElementsAre("get two/metadata.json", "close two/metadata.json",
                          "get two/part-00000-q1.csv", "close two/part-00000-q1.csv"));

  // Nothing is listed for a context that has ended.
  watch_->events.clear();
  // Uses the context cancelled above. The cause comes back without a prefix, and not even
  // metadata.json is requested.
  auto refused = NewCsvReader("brumo://bkt/two", NewBrumo(), logger_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");
  EXPECT_THAT(watch_->events, ::testing::IsEmpty());
}

TEST_F(CsvReaderTest, ReadsObjectsInOrderWithOneBodyOpen) {
  auto reader = NewCsvReader("brumo://bkt/two", NewBrumo(), logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(ReadToEnd(**reader), (Records{{"a", "b"}, {"c", "d"}}));
  std::vector<std::string_view> record;
  // Reading on after the end answers false again, not a failure.
  EXPECT_EQ((*reader)->Read(&record), false);
  EXPECT_TRUE((*reader)->Close());
  // Each close comes before the next get, so no two bodies are open together. The third object has
  // size 0 and is dropped when the listing is filtered, so it has no events.
  EXPECT_THAT(watch_->events,
              ElementsAre("get two/metadata.json", "close two/metadata.json",
                          "get two/part-00000-q1.csv", "close two/part-00000-q1.csv",
                          "get two/part-00001-q1.csv", "close two/part-00001-q1.csv"));
}

TEST_F(CsvReaderTest, ReturnsALastLineWithoutTerminatorAndGoesOn) {
  // There is no metadata.json under this prefix, and its objects are read all the same.
  auto reader = NewCsvReader("brumo://bkt/open/", NewBrumo(), logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  ::testing::internal::CaptureStderr();
  // "no terminator" ends with its object: it is not joined to the first field of the next one.
  EXPECT_EQ(ReadToEnd(**reader), (Records{{"a", "b"}, {"no terminator"}, {"quoted, field", "x"}}));
  // The Reader's diagnostic lines are log lines, never bare text on standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The list is exact and the logger also serves the accessor, so a further debug line from either
  // one fails this test.
  EXPECT_THAT(sink_->Messages("debug"),
              ElementsAre("nextIsLineTerminator return error: EOF", "UnreadRune error:EOF"));
}

TEST_F(CsvReaderTest, EveryRecordUpToTheEndOfAnObjectIsReturned) {
  for (size_t i = 0; i < std::size(kEnds); ++i) {
    const auto& c = kEnds[i];
    const std::string key = "ends/" + std::to_string(i) + "/part-q1.csv";
    auto reader = NewCsvReader("brumo://bkt/ends/" + std::to_string(i) + "/", NewBrumo(), logger_);
    ASSERT_TRUE(reader) << reader.error().message();
    Records expected = c.records;
    if (!c.error.empty()) {
      // Row 8, a lone open quote, gives "failed: read csv brumo obj error:unterminated quoted
      // field (object ends/8/part-q1.csv)".
      expected.push_back({"failed: read csv brumo obj error:" + c.error + " (object " + key + ")"});
    }
    EXPECT_EQ(ReadToEnd(**reader), expected) << c.text;
    // A fault in the text does not spoil the close: the body itself was fine.
    EXPECT_TRUE((*reader)->Close());
  }
}

TEST_F(CsvReaderTest, NothingToReadOpensNothing) {
  // The first path has no objects at all; the second has a metadata object and one data object of
  // size 0.
  for (const char* path : {"brumo://bkt/none", "brumo://bkt/empty"}) {
    // Both paths share the test's event list, so the first one's events must go before the second
    // is checked.
    watch_->events.clear();
    auto reader = NewCsvReader(path, NewBrumo(), logger_);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(ReadToEnd(**reader), Records{}) << path;
    EXPECT_TRUE((*reader)->Close());
    for (const auto& event : watch_->events) {
      // Fetching metadata.json is allowed here; only a request for the empty data object is an
      // error.
      EXPECT_THAT(event, ::testing::Not(StartsWith("get empty/part"))) << path;
    }
  }
}

TEST_F(CsvReaderTest, AnObjectThatVanishedFailsTheRead) {
  server_->Put("bkt", {{"gone/part-0.csv", "a\n"}, {"gone/part-1.csv", "b\n"}});
  auto reader = NewCsvReader("brumo://bkt/gone", NewBrumo(), logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  // The listing was made and the first object opened when the reader was created, so the loss
  // shows only when the second object is requested.
  server_->Delete("bkt", "gone/part-1.csv");
  const Records records = ReadToEnd(**reader);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"a"}));
  // Only the start is compared, since the request identifier at the end differs between runs.
  EXPECT_THAT(records[1][0],
              StartsWith("failed: get brumo obj error:brumo: service returned error: Status=404 "
                         "Not Found, Code=NoSuchKey, Message=The specified key does not exist., "
                         "RequestId="));
  EXPECT_TRUE((*reader)->Close());
}

TEST_F(CsvReaderTest, ABodyThatBreaksFailsTheRead) {
  // The first 2 bytes of this object arrive before the break. The unfinished record they begin is
  // not handed out, so {a, b} is followed directly by the failure.
  watch_->failReadOf = "two/part-00001-q1.csv";
  auto reader = NewCsvReader("brumo://bkt/two", NewBrumo(), logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(ReadToEnd(**reader),
            (Records{{"a", "b"}, {"failed: read csv brumo obj error:connection reset by peer"}}));
  // The failure is also logged at info level, with the same text that the caller gets.
  EXPECT_THAT(sink_->Messages("info"),
              ::testing::Contains("read csv brumo obj error:connection reset by peer"));
  EXPECT_TRUE((*reader)->Close());
}

TEST_F(CsvReaderTest, AFailingCloseIsLoggedAndReadingGoesOn) {
  // This body is closed on the way to the next object. Its failure goes to the log as a warning,
  // because its records are already complete.
  watch_->failCloseOf = "two/part-00000-q1.csv";
  auto reader = NewCsvReader("brumo://bkt/two", NewBrumo(), logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(ReadToEnd(**reader), (Records{{"a", "b"}, {"c", "d"}}));
  EXPECT_THAT(sink_->Messages("warn"),
              ElementsAre("CsvReader Close reader.currentObj error: close failed on purpose"));
  // The last body is closed by Close, whose result is the close's.
  watch_->failCloseOf = "two/part-00001-q1.csv";
  // The wrapper looks at failCloseOf when it is closed, so setting it after the last record still
  // takes effect: that body is open until this call.
  auto closed = (*reader)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "close failed on purpose");
}

TEST_F(CsvReaderTest, ReadsThroughTheConfiguredEndpoint) {
  // This overload builds its own client from the configuration, so the server's address and
  // certificate reach it through the environment. Both variables hold for the whole process and
  // are removed at the end of the test.
  setenv("QUELT_STORAGE_ENDPOINT", server_->endpoint.c_str(), 1);
  setenv("SSL_CERT_FILE", server_->caFile.c_str(), 1);
  // The secret key has a space on each side; the read below succeeds only if they are not part of
  // the key that signs the requests.
  Config config{.Region = "cn-north-4",
                .AccessKey = server_->accessKey,
                .SecretKey = " " + server_->secretKey + " "};
  auto reader = NewCsvReader("brumo://bkt/two", config, logger_);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(ReadToEnd(**reader), (Records{{"a", "b"}, {"c", "d"}}));
  EXPECT_TRUE((*reader)->Close());

  config.SecretKey = "wrong";
  // A wrong secret is reported when the reader is created, not at the first Read.
  auto refused = NewCsvReader("brumo://bkt/two", config, logger_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("list brumo objs error:brumo: service returned error: Status=403 "
                         "Forbidden, Code=SignatureDoesNotMatch"));
  unsetenv("QUELT_STORAGE_ENDPOINT");
  unsetenv("SSL_CERT_FILE");
}

// An object whose one line never ends, as a hostile or broken store could send it.
class EndlessBody final : public storage_sdk::brumo::ReadCloser {
 public:
  // The flag is shared with the test, which looks at it when the body may already be destroyed.
  explicit EndlessBody(std::shared_ptr<bool> closed) : closed_(std::move(closed)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Fills the whole buffer and never answers 0, so neither a line end nor the end of the object
    // can stop the reader.
    std::memset(buffer, 'x', size);
    return size;
  }
  Result<void> Close() override {
    *closed_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<bool> closed_;
};

class EndlessObject final : public IBrumoClient {
 public:
  Result<GetObjectOutput> GetObject(const GetObjectInput* input) const override {
    // Failing here also shows that a metadata object that cannot be read does not prevent the
    // reading of the rows.
    if (input->GetObjectMetadataInput.Key.ends_with("metadata.json")) return Fail("no metadata");
    GetObjectOutput object;
    object.Body = std::make_unique<EndlessBody>(closed);
    return object;
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput*) const override {
    ListObjectsOutput page;
    // The size must be positive for the object to be selected. It says 1 byte while the body is
    // endless, so the limit cannot rest on the listed size.
    page.Contents.push_back({.Key = "r/part-q1.csv", .Size = 1});
    return page;
  }
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

TEST(CsvReaderLimitTest, ARecordLargerThan64MiBFailsTheRead) {
  auto client = std::make_unique<EndlessObject>();
  // Taken before the client is moved into the accessor, after which the test cannot reach it.
  auto closed = client->closed;
  auto sink = std::make_shared<CaptureSink>();
  // Declared before the reader, which keeps a reference to it.
  logutils::hostLogWrapper logger{
      platform::hostlog::Logger::New({.level = platform::hostlog::Level::Info, .output = sink})};
  auto reader = NewCsvReader(
      "brumo://bkt/r",
      std::make_unique<Brumo>(std::make_shared<Config>(), std::move(client), logger), logger);
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<std::string_view> record;
  // The second round checks that the failure stays: a further Read gives the same text and does
  // not resume inside the oversized record.
  for (int read = 0; read < 2; ++read) {
    auto more = (*reader)->Read(&record);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message(),
              "read csv brumo obj error:result record larger than 64 MiB (object r/part-q1.csv)");
  }
  EXPECT_TRUE((*reader)->Close());
  EXPECT_TRUE(*closed);
}

}  // namespace
}  // namespace quelt::client::brumo
