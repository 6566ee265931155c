/*
 * Runs the log wrapper over a host logger whose sink parses what it is given as JSON, so most
 * tests compare members of a line rather than its text. A test makes a sink, wraps it with
 * CapturingLogger, logs, and then reads the sink's lines in the order they were written. The
 * default logger has no such sink, so its output is caught from standard error instead.
 */
#include "client/logutils/log.h"

#include <gtest/gtest.h>

#include "client/logutils/context.h"

namespace quelt::client::logutils {
namespace {

using nlohmann::json;

// json::parse throws on text that is not valid JSON, so a malformed line cannot pass unnoticed
// into the list.
class CaptureSink : public platform::hostlog::Sink {
 public:
  void WriteLine(std::string_view line) override { lines.push_back(json::parse(line)); }
  std::vector<json> lines;
};

hostLogWrapper CapturingLogger(std::shared_ptr<CaptureSink> sink,
                               platform::hostlog::Level level = platform::hostlog::Level::Debug) {
  return hostLogWrapper(platform::hostlog::Logger::New({.level = level, .output = sink}));
}

TEST(LogTest, DefaultLoggerIsAtDebugLevel) { EXPECT_EQ(DefaultLogger().Level(), DebugLevel); }

TEST(LogTest, LevelReportsTheFirstEnabledLevel) {
  using platform::hostlog::Level;
  // Trace lies below Debug on the host side, yet both report DebugLevel; Off has its own answer,
  // NoLevel.
  const std::pair<Level, logutils::Level> cases[] = {
      {Level::Trace, DebugLevel}, {Level::Debug, DebugLevel}, {Level::Info, InfoLevel},
      {Level::Warn, WarnLevel},   {Level::Error, ErrorLevel}, {Level::Off, NoLevel},
  };
  for (auto [host, expected] : cases) {
    EXPECT_EQ(CapturingLogger(std::make_shared<CaptureSink>(), host).Level(), expected);
  }
}

TEST(LogTest, DefaultLoggerWritesAnInfoLineToStandardError) {
  testing::internal::CaptureStderr();
  DefaultLogger().Info("abc");
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // Parsing the whole captured text also shows that one line was written, since a second object
  // after the first would not parse.
  const json line = json::parse(out);
  EXPECT_EQ(line["@level"], "info");
  EXPECT_EQ(line["@message"], "abc");
  // Three members leave room for just one besides the level and the message.
  EXPECT_EQ(line.size(), 3u);
}

TEST(LogTest, EachLevelGoesToTheHostOperationOfTheSameLevel) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = CapturingLogger(sink);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e", {"k", "v"});
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(sink->lines[0]["@level"], "debug");
  EXPECT_EQ(sink->lines[1]["@level"], "info");
  EXPECT_EQ(sink->lines[2]["@level"], "warn");
  EXPECT_EQ(sink->lines[3]["@level"], "error");
  EXPECT_EQ(sink->lines[3]["k"], "v");
}

TEST(LogTest, WithAddsTheMemberOnlyToTheDerivedLogger) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = CapturingLogger(sink);
  auto derived = logger.With({"query", "select 1"});
  derived->Info("child");
  logger.Info("parent");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0]["query"], "select 1");
  EXPECT_FALSE(sink->lines[1].contains("query"));
}

TEST(LogTest, FromContextUsesTheContextsArgumentsOrNone) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = CapturingLogger(sink);
  logger.FromContext(Context::Background())->Info("m");
  logger.Info("m");
  logger.FromContext(WithLoggerParams(Context::Background(), {"request", 7}))->Info("m");
  ASSERT_EQ(sink->lines.size(), 3u);
  // The two lines are written at different moments, so their timestamps are removed before the
  // lines are compared whole.
  sink->lines[0].erase("@timestamp");
  sink->lines[1].erase("@timestamp");
  EXPECT_EQ(sink->lines[0], sink->lines[1]);
  EXPECT_EQ(sink->lines[2]["request"], 7);
}

}  // namespace
}  // namespace quelt::client::logutils
