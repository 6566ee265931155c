#include "client/brumo/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/brumo/csv_reader.h"
#include "testing/log_capture.h"

namespace quelt::client::brumo {
namespace {

using ::testing::Contains;
using ::testing::Not;
using Records = std::vector<std::vector<std::string>>;

// One object of the double's storage and the faults it acts out.
struct Obj {
  std::string key;
  std::string text;
  std::string getError;                  // the fetch fails with this text
  size_t failAfter = std::string::npos;  // the body breaks once this many bytes are out
  bool stallsAtEnd = false;              // the body's end waits until the query ends
};

// What the double saw, shared with the test; the reader's worker writes it too.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
  int openBodies = 0;
  // Signalled (cancelled) when the object named `awaited` is fetched.
  std::string awaited;
  Context fetched = Context::Background().WithCancel();
  // Bytes handed out by every body, and the most they ran ahead of the records the test took.
  std::atomic<size_t> delivered{0};
  std::atomic<size_t> parsed{0};
  std::atomic<size_t> mostAhead{0};

  void Note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class ScriptedBody final : public storage_sdk::brumo::ReadCloser {
 public:
  ScriptedBody(const Obj& obj, std::shared_ptr<Seen> seen, Context query)
      : obj_(obj), seen_(std::move(seen)), query_(std::move(query)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (pos_ >= obj_.failAfter) return Fail("connection reset by peer");
    if (pos_ == obj_.text.size()) {
      if (obj_.stallsAtEnd && !query_.Sleep(std::chrono::hours(1))) {
        return Fail("Get \"" + obj_.key + "\": " + *query_.Err());
      }
      return size_t{0};
    }
    // Pieces of 1 to 7 bytes, so that records and chunks break everywhere.
    size_t n = std::min({size, obj_.text.size() - pos_, 1 + reads_++ % 7, obj_.failAfter - pos_});
    std::memcpy(buffer, obj_.text.data() + pos_, n);
    pos_ += n;
    const size_t delivered = seen_->delivered += n;
    const size_t parsed = seen_->parsed;
    if (delivered > parsed) {
      size_t most = seen_->mostAhead;
      while (delivered - parsed > most &&
             !seen_->mostAhead.compare_exchange_weak(most, delivered - parsed)) {
      }
    }
    return n;
  }
  Result<void> Close() override {
    seen_->Note("close " + obj_.key);
    std::lock_guard lock(seen_->mutex);
    --seen_->openBodies;
    return Ok();
  }

 private:
  const Obj& obj_;
  std::shared_ptr<Seen> seen_;
  const Context query_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

class ScriptedStorage final : public IBrumoClient {
 public:
  ScriptedStorage(const std::vector<Obj>& objs, std::shared_ptr<Seen> seen, Context query)
      : objs_(objs), seen_(std::move(seen)), query_(std::move(query)) {}
  Result<GetObjectOutput> GetObject(const GetObjectInput* input) const override {
    const std::string& key = input->GetObjectMetadataInput.Key;
    if (key.ends_with("metadata.json")) return Fail("no metadata");
    seen_->Note("get " + key);
    if (key == seen_->awaited) seen_->fetched.Cancel();
    const auto obj =
        std::find_if(objs_.begin(), objs_.end(), [&](const Obj& o) { return o.key == key; });
    if (!obj->getError.empty()) return Fail(obj->getError);
    {
      std::lock_guard lock(seen_->mutex);
      ++seen_->openBodies;
    }
    GetObjectOutput object;
    object.Body = std::make_unique<ScriptedBody>(*obj, seen_, query_);
    return object;
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput*) const override {
    ListObjectsOutput page;
    for (const auto& obj : objs_) {
      page.Contents.push_back({.Key = obj.key, .Size = static_cast<int64_t>(obj.text.size()) + 1});
    }
    return page;
  }

 private:
  const std::vector<Obj>& objs_;
  std::shared_ptr<Seen> seen_;
  const Context query_;
};

class ReadAheadTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<CsvReader>> Open(const std::vector<Obj>& objs, bool ahead,
                                          Context query = Context::Background(),
                                          size_t window = 16) {
    ReadAhead options{.windowBytes = window, .chunkBytes = 5, .minObjectBytes = 0, .pool = &pool_};
    if (!ahead) options.pool = nullptr;
    brumo_ = std::make_unique<Brumo>(
        std::make_shared<Config>(), std::make_unique<ScriptedStorage>(objs, seen_, query), logger_);
    return NewCsvReader("brumo://bkt/r", std::move(brumo_), logger_, query, options);
  }

  // Every record up to the end, or the first failure's text as a last one-field record; the
  // test's progress is what the double's bodies measure their lead against.
  Records ReadToEnd(BrumoReader& reader, size_t stopAfter = SIZE_MAX) {
    Records records;
    std::vector<std::string_view> record;
    while (records.size() < stopAfter) {
      auto more = reader.Read(&record);
      if (!more) {
        records.push_back({"failed: " + more.error().message()});
        return records;
      }
      if (!*more) return records;
      records.emplace_back(record.begin(), record.end());
      size_t bytes = 0;
      for (auto field : record) bytes += field.size() + 1;
      seen_->parsed += bytes;
    }
    return records;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<quelt::testing::CaptureSink> sink_ =
      std::make_shared<quelt::testing::CaptureSink>();
  logutils::hostLogWrapper logger_{
      platform::hostlog::Logger::New({.level = platform::hostlog::Level::Info, .output = sink_})};
  std::unique_ptr<Brumo> brumo_;
  FetchPool pool_{2};
};

std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "r" + std::to_string(i) + ",x\n";
  return text;
}

// Read ahead and read in turn give the same records and the same first failure, and nothing is
// fetched after an object that failed.
TEST_F(ReadAheadTest, GivesWhatReadingInTurnGives) {
  const struct {
    std::string name;
    std::vector<Obj> objs;
    std::string lastRecord;    // the failure, or empty
    std::string neverFetched;  // a key that must not be asked for
  } cases[] = {
      {"records in listing order, whatever the names",
       {{"r/part-2", "a,b\nc,d\n"},
        {"r/part-0", "e\n\"f\ng\",h"},
        {"r/part-1", "i"},
        {"r/part-3", Lines(0, 300)}},
       "",
       ""},
      {"a fetch that fails",
       {{"r/p0", Lines(0, 40)}, {"r/p1", "x\n"}, {"r/p2", "y\n", "not found"}, {"r/p3", "z\n"}},
       "failed: get brumo obj error:not found",
       "get r/p3"},
      {"a body that breaks",
       {{"r/p0", Lines(0, 40)}, {"r/p1", Lines(40, 60), "", 30}, {"r/p2", "z\n"}},
       "failed: read csv brumo obj error:connection reset by peer",
       "get r/p2"},
      {"a broken body before a failing fetch",
       {{"r/p0", Lines(0, 10), "", 7}, {"r/p1", "y\n", "not found"}},
       "failed: read csv brumo obj error:connection reset by peer",
       "get r/p1"},
      {"a text fault before a failing fetch",
       {{"r/p0", Lines(0, 10)}, {"r/p1", "a\n\"open"}, {"r/p2", "y\n", "not found"}},
       "failed: read csv brumo obj error:unterminated quoted field (object r/p1)",
       ""},
  };
  for (const auto& c : cases) {
    Records results[2];
    for (const bool ahead : {false, true}) {
      seen_ = std::make_shared<Seen>();
      auto reader = Open(c.objs, ahead);
      ASSERT_TRUE(reader) << c.name;
      results[ahead] = ReadToEnd(**reader);
      EXPECT_TRUE((*reader)->Close()) << c.name;
      EXPECT_EQ(seen_->openBodies, 0) << c.name;
      if (!c.neverFetched.empty()) {
        EXPECT_THAT(seen_->Events(), Not(Contains(c.neverFetched))) << c.name << " " << ahead;
      }
    }
    EXPECT_EQ(results[1], results[0]) << c.name;
    ASSERT_FALSE(results[1].empty()) << c.name;
    if (c.lastRecord.empty()) {
      EXPECT_EQ(results[1].size(), 2u + 2u + 1u + 300u) << c.name;
      EXPECT_EQ(results[1].back(), (std::vector<std::string>{"r299", "x"})) << c.name;
    } else {
      EXPECT_EQ(results[1].back()[0], c.lastRecord) << c.name;
    }
  }
}

TEST_F(ReadAheadTest, TheNextObjectIsFetchedWhileTheCurrentOneIsParsed) {
  const std::vector<Obj> objs = {{"r/p0", Lines(0, 50)}, {"r/p1", Lines(50, 60)}};
  seen_->awaited = "r/p1";
  auto reader = Open(objs, true, Context::Background(), 4096);
  ASSERT_TRUE(reader);
  ASSERT_EQ(ReadToEnd(**reader, 1).size(), 1u);
  // Reading in turn would fetch p1 only after the 49 records still to come.
  EXPECT_FALSE(seen_->fetched.Sleep(std::chrono::seconds(30)));
  const Records rest = ReadToEnd(**reader);
  ASSERT_EQ(rest.size(), 59u);
  EXPECT_EQ(rest.back(), (std::vector<std::string>{"r59", "x"}));
  EXPECT_TRUE((*reader)->Close());
  EXPECT_EQ(seen_->Events(),
            (std::vector<std::string>{"get r/p0", "close r/p0", "get r/p1", "close r/p1"}));
}

// However large the objects, the download stays within its window of the parser, and a reader
// closed half-way stops it and gives every body back.
TEST_F(ReadAheadTest, StaysWithinItsWindowAndStopsWhenClosedEarly) {
  const std::vector<Obj> objs = {
      {"r/p0", Lines(0, 1000)}, {"r/p1", Lines(1000, 2000)}, {"r/p2", Lines(2000, 3000)}};
  auto reader = Open(objs, true);
  ASSERT_TRUE(reader);
  ASSERT_EQ(ReadToEnd(**reader, 1500).size(), 1500u);
  EXPECT_TRUE((*reader)->Close());
  EXPECT_EQ(seen_->openBodies, 0);
  // The window and a chunk that began below it, the chunk being filled, the one in the parser's
  // hands, and the record under way.
  EXPECT_LE(seen_->mostAhead, 16u + 3 * 5u + 8u);
  EXPECT_THAT(seen_->Events(), Not(Contains("get r/p2")));
}

TEST_F(ReadAheadTest, NothingIsReadOrFetchedAfterACancel) {
  const std::vector<Obj> objs = {
      {"r/p0", "a\n"}, {"r/p1", "c\n", "", std::string::npos, true}, {"r/p2", "d\n"}};
  const Context query = Context::Background().WithCancel();
  seen_->awaited = "r/p1";
  auto reader = Open(objs, true, query);
  ASSERT_TRUE(reader);
  ASSERT_EQ(ReadToEnd(**reader, 1).size(), 1u);
  ASSERT_FALSE(seen_->fetched.Sleep(std::chrono::seconds(30)));
  query.Cancel();
  std::vector<std::string_view> record;
  auto next = (*reader)->Read(&record);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "read csv brumo obj error:context canceled");
  // The download stalled in p1 lets go at once; the reader closes what it left open.
  EXPECT_TRUE((*reader)->Close());
  EXPECT_EQ(seen_->openBodies, 0);
  EXPECT_THAT(seen_->Events(), Not(Contains("get r/p2")));
}

TEST(FetchPoolTest, RunsNoMoreTasksAtOnceThanItsWorkers) {
  const Context release = Context::Background().WithCancel();
  const Context started = Context::Background().WithCancel();
  FetchPool pool(1);
  ASSERT_TRUE(pool.TryRun([&] {
    started.Cancel();
    release.Sleep(std::chrono::hours(1));
  }));
  ASSERT_FALSE(started.Sleep(std::chrono::seconds(30)));
  EXPECT_FALSE(pool.TryRun([] {}));
  release.Cancel();
}

}  // namespace
}  // namespace quelt::client::brumo
