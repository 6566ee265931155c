/*
 * Tests the logger through its public interface. Most cases log into an in-memory sink and parse
 * the captured lines back as JSON, the timestamp cases pin the process's time zone, and the
 * threading case writes to a real temporary file.
 */
#include "platform/hostlog/logger.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelt::platform::hostlog {
namespace {

using nlohmann::json;
using std::chrono::microseconds;
using std::chrono::system_clock;

class CaptureSink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // Reads the lines without taking the mutex, so call it only after logging has finished.
  std::vector<json> Parsed() {
    std::vector<json> out;
    for (const auto& line : lines) {
      EXPECT_EQ(line.back(), '\n');
      // The first newline must also be the last character, so an unescaped one inside a message
      // fails here.
      EXPECT_EQ(line.find('\n'), line.size() - 1);
      out.push_back(json::parse(line));
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Pins the local time zone for the test's duration.
class ZoneGuard {
 public:
  // Changes the environment of the whole process, so no other thread should be using the time zone
  // while a guard is created or destroyed.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library pick up the changed variable before the next conversion.
    tzset();
  }
  ~ZoneGuard() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

system_clock::time_point At(long long micros_since_epoch) {
  return system_clock::time_point(microseconds(micros_since_epoch));
}

TEST(HostLoggerTest, WritesOneJsonObjectPerLineWithLevelMessageTimestampAndArgs) {
  ZoneGuard zone("UTC");
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Logger::New(
      {.level = Level::Debug, .output = sink, .clock = [] { return At(1'700'000'000'123'456); }});
  logger->Info("abc");
  // Five arguments make two pairs and one leftover, which must land under the extra key.
  logger->Error("failed \"x\"\nnext", {"query", "select 1", "rows", 3, "odd"});

  auto lines = sink->Parsed();
  ASSERT_EQ(lines.size(), 2u);
  // Comparing the whole object also shows that an unnamed logger writes no "@module". The plain
  // json type ignores member order.
  EXPECT_EQ(lines[0], (json{{"@level", "info"},
                            {"@message", "abc"},
                            {"@timestamp", "2023-11-14T22:13:20.123456Z"}}));
  EXPECT_EQ(lines[1]["@level"], "error");
  EXPECT_EQ(lines[1]["@message"], "failed \"x\"\nnext");
  EXPECT_EQ(lines[1]["query"], "select 1");
  EXPECT_EQ(lines[1]["rows"], 3);
  EXPECT_EQ(lines[1]["EXTRA_VALUE_AT_END"], "odd");
}

TEST(HostLoggerTest, LevelsBelowTheMinimumAreDropped) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Logger::New({.level = Level::Debug, .output = sink});
  logger->Trace("hidden");
  logger->Debug("d");
  logger->Warn("w");
  auto lines = sink->Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["@level"], "debug");
  EXPECT_EQ(lines[1]["@level"], "warn");
  EXPECT_FALSE(logger->IsTrace());
  EXPECT_TRUE(logger->IsDebug());
}

TEST(HostLoggerTest, WithAddsMembersToTheDerivedLoggerOnly) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Logger::New({.level = Level::Debug, .output = sink});
  // Named must keep the arguments that With added, so the child's line is checked for both.
  auto derived = logger->With({"query", "A"})->Named("sql");
  derived->Info("child");
  logger->Info("parent");
  auto lines = sink->Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["query"], "A");
  EXPECT_EQ(lines[0]["@module"], "sql");
  EXPECT_FALSE(lines[1].contains("query"));
  EXPECT_FALSE(lines[1].contains("@module"));
}

TEST(HostLoggerTest, InvalidUtf8InAMessageIsReplacedNotLost) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Logger::New({.output = sink});
  logger->Info(std::string("bad \xff byte"));
  auto lines = sink->Parsed();
  ASSERT_EQ(lines.size(), 1u);
  // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(lines[0]["@message"], "bad \xEF\xBF\xBD byte");
}

TEST(HostLoggerTest, TimestampUsesLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    long long micros;
    const char* expected;
  };
  // The last two instants fall at 22:13:20 UTC: five hours less is 17:13:20 the same day, and five
  // and a half more is 03:43:20 the next. The -1 case checks rounding before the epoch.
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00.000000Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999999Z"},
      {"America/New_York", 1'700'000'000'000'001, "2023-11-14T17:13:20.000001-05:00"},
      {"Asia/Kolkata", 1'700'000'000'500'000, "2023-11-15T03:43:20.500000+05:30"},
  };
  for (const auto& c : cases) {
    // A guard for each case restores the zone before the next one starts.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatTimestamp(At(c.micros)), c.expected) << c.zone;
  }
}

TEST(HostLoggerTest, LinesFromManyThreadsNeverInterleave) {
  char path[] = "/tmp/hostlog-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    auto logger = Logger::New({.output = DescriptorSink(fd)});
    const std::string long_text(5000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value, since the loop goes on changing it while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) logger->Info(long_text, {"thread", t, "i", i});
      });
    }
    // All writers must be done before the logger goes out of scope and the descriptor is closed.
    for (auto& thread : threads) thread.join();
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Lines mixed together would fail to parse or carry a message of the wrong length.
    auto parsed = json::parse(line);
    EXPECT_EQ(parsed["@message"].get<std::string>().size(), 5000u);
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
  std::remove(path);
}

}  // namespace
}  // namespace quelt::platform::hostlog
