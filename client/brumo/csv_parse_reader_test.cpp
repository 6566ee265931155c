#include "client/brumo/csv_parse_reader.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testing/csv_reference/csv_parse_reference.h"
#include "testing/csv_reference/csv_parse_trace.h"

namespace quelt::client::brumo {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

Dialect WithDelimiter(int32_t delimiter) {
  Dialect dialect;
  dialect.Delimiter = delimiter;
  return dialect;
}

Dialect WithTerminator(std::string terminator) {
  Dialect dialect;
  dialect.LineTerminator = std::move(terminator);
  return dialect;
}

struct Case {
  std::string data;
  std::string trace;
  Dialect dialect = {};
  // The fast Reader's trace where it deliberately differs from the literal rules; empty when it
  // is `trace` too.
  std::string fast = {};
};

const std::string kOpenQuote = "ERR(unterminated quoted field)";

// Every case runs through both readers, in one piece and byte by byte.
void ExpectTraces(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (const std::vector<size_t>& chunks :
         {std::vector<size_t>{1 << 20}, std::vector<size_t>{1}}) {
      const TraceInput input{c.data, c.dialect, chunks};
      EXPECT_EQ(TraceFast(input), c.fast.empty() ? c.trace : c.fast) << "fast, input: " << c.data;
      EXPECT_EQ(TraceReference(input), c.trace) << "reference, input: " << c.data;
    }
  }
}

TEST(CsvParseReaderTest, DialectDefaultsFillOnlyUnsetFields) {
  Dialect dialect;
  dialect.setDefaults();
  EXPECT_EQ(dialect.Delimiter, ',');
  EXPECT_EQ(dialect.EscapeChar, '\\');
  EXPECT_EQ(dialect.QuoteChar, '"');
  EXPECT_EQ(dialect.LineTerminator, "\n");
  Dialect set{.Delimiter = '\t', .EscapeChar = '^', .QuoteChar = '\'', .LineTerminator = "\r\n"};
  set.setDefaults();
  EXPECT_EQ(set.Delimiter, '\t');
  EXPECT_EQ(set.EscapeChar, '^');
  EXPECT_EQ(set.QuoteChar, '\'');
  EXPECT_EQ(set.LineTerminator, "\r\n");
}

TEST(CsvParseReaderTest, UnquotedFieldsAndRecordEnds) {
  ExpectTraces({
      {"a,b\n", "[a|b] / [] EOF"},
      {"a,,b\n", "[a||b] / [] EOF"},
      {",\n", "[|] / [] EOF"},
      {"a,\n", "[a|] / [] EOF"},
      {"\n", "[] / [] EOF"},
      {"", "[] EOF"},
      {"a,b\nc\n\nd\n", "[a|b] / [c] / [] / [d] / [] EOF"},
      {"a,b\r\n", "[a|b\r] / [] EOF"},
      {"ab\"c\\d\n", "[ab\"c\\d] / [] EOF"},
      // Without a final terminator the last record comes with the end, and the two lines.
      {"a,b", "!nextIsLineTerminator return error: EOF / !UnreadRune error:EOF / [a|b] EOF"},
      {"a,", "[a|] EOF"},
  });
}

TEST(CsvParseReaderTest, QuotedFieldsAndEscapes) {
  ExpectTraces({
      {"\"x,y\nz\"\n", "[x,y\nz] / [] EOF"},
      {"\"\"\n", "[] / [] EOF"},
      {"\"\",\"\"\n", "[|] / [] EOF"},
      {"\"a\\\"b\"\n", "[a\"b] / [] EOF"},
      {"\"a\\\\b\"\n", "[a\\b] / [] EOF"},
      {"\"a\\nb\"\n", "[a\\b] / [] EOF"},
      {"\"\\\"a\"\n", "[\"a] / [] EOF"},
      // The stored text ends with a backslash, so the next quote counts as escaped.
      {"\"a\\\\\",x\n", "[a\",x\n] EOF", {}, "[a\",x\n] " + kOpenQuote},
      {"\"a\\\\\",x\n\"\n", "[a\",x\n] / [] EOF"},
      // A doubled quote is no escape: it ends the record and opens the next one.
      {"\"a\"\"b\"\n", "[a] / [b] / [] EOF"},
      {"\"a\"x,y\n", "[a] / [x|y] / [] EOF"},
      // The one deliberate difference: a quoted field open at the end of the input is no
      // record that ends there, since the quote that would close it is lost.
      {"\"abc", "[abc] EOF", {}, "[abc] " + kOpenQuote},
      {"x\n\"", "[x] / [] EOF", {}, "[x] / [] " + kOpenQuote},
      {"a,\"b,c\nd", "[a|b,c\nd] EOF", {}, "[a|b,c\nd] " + kOpenQuote},
      {"\"abc\"", "!nextIsLineTerminator return error: EOF / [abc] EOF"},
      {"\"ab\\", "[ab\\] EOF", {}, "[ab\\] " + kOpenQuote},
  });
}

TEST(CsvParseReaderTest, InvalidUtf8BecomesReplacementCharacters) {
  ExpectTraces({
      {"a\xFF"
       "b\n",
       "[a" + kFFFD + "b] / [] EOF"},
      {"\xE2\x82,x\n", "[" + kFFFD + kFFFD + "|x] / [] EOF"},
      {"\xED\xA0\x80\n", "[" + kFFFD + kFFFD + kFFFD + "] / [] EOF"},
      {"\"q\xC3\"\n", "[q" + kFFFD + "] / [] EOF"},
      {"\xC3\xA9t\xC3\xA9,\xF0\x9F\x98\x80\n", "[\xC3\xA9t\xC3\xA9|\xF0\x9F\x98\x80] / [] EOF"},
      // An escape followed by an invalid byte drops that one byte.
      {"\"a\\\xFF"
       "b\"\n",
       "[a\\b] / [] EOF"},
      {"ab\xE2",
       "!nextIsLineTerminator return error: EOF / !UnreadRune error:EOF / [ab" + kFFFD + "] EOF"},
  });
}

TEST(CsvParseReaderTest, OtherDelimitersAndTerminators) {
  const Dialect crlf = WithTerminator("\r\n");
  ExpectTraces({
      {"a\tb,c\n", "[a|b,c] / [] EOF", WithDelimiter('\t')},
      {"a\xC2\xA7"
       "b\xC2\xA7\n",
       "[a|b|] / [] EOF", WithDelimiter(0xA7)},
      {"a\xE2\x82\xAC"
       "b\n",
       "[a|b] / [] EOF", WithDelimiter(0x20AC)},
      {"a,b\r\nc\r\n", "[a|b] / [c] / [] EOF", crlf},
      {"a\nb\r\n", "[a\nb] / [] EOF", crlf},
      // Fewer bytes left than the terminator has: each check says so, and no field starts.
      {"ab",
       "!nextIsLineTerminator return error: EOF / !nextIsLineTerminator return error: EOF / "
       "!UnreadRune error:EOF / [ab] EOF",
       crlf},
      {"a,b\r\nc", "[a|b] / [] EOF", crlf},
      // An invalid byte is not a U+FFFD delimiter, a real U+FFFD is.
      {"a\xFF"
       "b" +
           kFFFD + "c\n",
       "[a" + kFFFD + "b|c] / [] EOF", WithDelimiter(0xFFFD)},
  });
}

TEST(CsvParseReaderTest, AfterTheEndEveryReadAnswersOneEmptyFieldAndEOF) {
  for (const std::string& data :
       {std::string("a\n"), std::string("a"), std::string(), std::string("\"a")}) {
    const TraceInput input{data, {}, {}, std::string::npos, 2, true};
    const std::string fast = TraceFast(input);
    EXPECT_EQ(fast, TraceReference(input));
    EXPECT_TRUE(fast.ends_with("] EOF / [] EOF / [] EOF")) << fast;
  }
}

TEST(CsvParseReaderTest, SourceFailuresComeBackWithTheFieldsReadSoFar) {
  const struct {
    std::string data;
    size_t fail_at;
    std::string trace;
  } cases[] = {
      {"a,b\nc,d\n", 5,
       "[a|b] / !nextIsLineTerminator return error: connection reset / !UnreadRune "
       "error:connection "
       "reset / [c] ERR(connection reset) / [] ERR(connection reset)"},
      {"a,b\n", 0, "[] ERR(connection reset) / [] ERR(connection reset)"},
      {"\"a,b", 3, "[a,] ERR(connection reset) / [] ERR(connection reset)"},
  };
  for (const auto& c : cases) {
    const TraceInput input{c.data, {}, {}, c.fail_at, 1};
    EXPECT_EQ(TraceFast(input), c.trace) << c.data;
    EXPECT_EQ(TraceReference(input), c.trace) << c.data;
  }
}

TEST(CsvParseReaderTest, ReadAllDropsTheRecordThatComesWithTheEnd) {
  const auto read_all = [](std::string data, size_t fail_at = std::string::npos) {
    ChunkedSource source(std::move(data), {3}, fail_at);
    return NewDialectReader(source, {}, [](std::string_view) {}).ReadAll();
  };
  using Records = std::vector<std::vector<std::string>>;
  EXPECT_EQ(read_all("a,b\nc\n").value(), (Records{{"a", "b"}, {"c"}}));
  EXPECT_EQ(read_all("a,b\nc").value(), (Records{{"a", "b"}}));
  EXPECT_EQ(read_all("a,b").value(), Records{});
  EXPECT_EQ(read_all("").value(), Records{});
  auto open = read_all("a\n\"b");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "unterminated quoted field");
  auto failed = read_all("a,b\nc,d\n", 6);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "connection reset");
  EXPECT_FALSE(IsEOF(failed.error()));
}

TEST(CsvParseReaderTest, DiagnosticLinesGoToStandardErrorByDefault) {
  StringSource source("a,b");
  Reader reader = NewDialectReader(source, {});
  std::vector<std::string_view> record;
  testing::internal::CaptureStderr();
  const auto condition = reader.Read(&record);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "nextIsLineTerminator return error: EOF\nUnreadRune error:EOF\n");
  ASSERT_TRUE(condition.has_value());
  EXPECT_TRUE(IsEOF(*condition));
  EXPECT_EQ(condition->message(), "EOF");
  EXPECT_EQ(record, (std::vector<std::string_view>{"a", "b"}));
}

TEST(CsvParseReaderTest, ViewsOfARecordSurviveTheBufferMovingUnderIt) {
  // One record far larger than the read buffer, with plain and rewritten fields, read in small
  // pieces: the buffer is compacted and grown while the record is being read.
  const std::string big(1 << 20, 'x');
  const std::string data = "head\n" + big + ",\"q\\\"" + big + "\"," + big + "\xFF\ntail\n";
  ChunkedSource source(data, {1000, 7, 65536});
  Reader reader = NewDialectReader(source, {});
  std::vector<std::string_view> record;
  ASSERT_FALSE(reader.Read(&record).has_value());
  ASSERT_FALSE(reader.Read(&record).has_value());
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], big);
  EXPECT_EQ(record[1], "q\"" + big);
  EXPECT_EQ(record[2], big + kFFFD);
  ASSERT_FALSE(reader.Read(&record).has_value());
  EXPECT_EQ(record, (std::vector<std::string_view>{"tail"}));
}

// Bytes made as they are read, so that records of any size cost the test no memory: each run's
// text `times` times over (for ever when times is npos), one run after the other.
struct Repeat {
  std::string text;
  size_t times = 1;
};

class PatternSource final : public ByteSource {
 public:
  explicit PatternSource(std::vector<Repeat> runs) : runs_(std::move(runs)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    size = std::min<size_t>(size, 64 * 1024);
    size_t n = 0;
    while (n < size && next_ < runs_.size()) {
      Repeat& run = runs_[next_];
      if (run.times == 0) {
        ++next_;
        at_ = 0;
        continue;
      }
      const size_t take = std::min(size - n, run.text.size() - at_);
      std::memcpy(buffer + n, run.text.data() + at_, take);
      n += take;
      at_ += take;
      if (at_ == run.text.size()) {
        at_ = 0;
        if (run.times != std::string::npos) --run.times;
      }
    }
    return n;
  }

 private:
  std::vector<Repeat> runs_;
  size_t next_ = 0;
  size_t at_ = 0;  // in the current run's text
};

// A record may hold kMaxRecordBytes, counting its bytes, its rewritten text and kFieldBytes per
// field; beyond that, reading stops with the same failure on every later Read, whatever the
// record is made of and however long it would go on.
TEST(CsvParseReaderTest, ARecordLargerThanTheLimitFailsAndReadingStops) {
  constexpr size_t kEndless = std::string::npos;
  const std::string kBlock(4096, 'x');
  // Whole blocks of x, and the bytes up to `size` one by one.
  const auto xs = [&](size_t size) {
    return std::vector<Repeat>{{kBlock, size / kBlock.size()}, {"x", size % kBlock.size()}};
  };
  const auto join = [](std::vector<std::vector<Repeat>> parts) {
    std::vector<Repeat> runs;
    for (auto& part : parts) runs.insert(runs.end(), part.begin(), part.end());
    return runs;
  };
  const size_t kOneField = kMaxRecordBytes - kFieldBytes;
  const struct {
    const char* name;
    std::vector<Repeat> record;  // without its terminator
    size_t size;                 // of the first record's one field when it fits; 0 when it does not
  } cases[] = {
      {"one field at the limit", xs(kOneField), kOneField},
      {"one field a byte over it", xs(kOneField + 1), 0},
      // Its two quotes are bytes of the record.
      {"a quoted field at the limit", join({{{"\""}}, xs(kOneField - 2), {{"\""}}}), kOneField - 2},
      {"a quoted field a byte over it", join({{{"\""}}, xs(kOneField - 1), {{"\""}}}), 0},
      {"a field without end", {{kBlock, kEndless}}, 0},
      {"a quoted field without end", {{"\""}, {kBlock, kEndless}}, 0},
      {"empty fields without end", {{",", kEndless}}, 0},
      // 1 MiB of invalid bytes costs 3 MiB of rewritten text besides.
      {"rewritten text counts",
       join({xs(kOneField - kFieldBytes - (4 << 20)), {{",\""}}, {{"\xFF", 1 << 20}}, {{"\""}}}),
       0},
  };
  for (const auto& c : cases) {
    PatternSource source(join({c.record, {{"\nnext\n"}}}));
    Reader reader = NewDialectReader(source, {}, [](std::string_view) {});
    std::vector<std::string_view> record;
    auto condition = reader.Read(&record);
    if (c.size > 0) {
      ASSERT_FALSE(condition.has_value()) << c.name << ": " << condition->message();
      ASSERT_EQ(record.size(), 1u) << c.name;
      EXPECT_EQ(record[0].size(), c.size) << c.name;
      EXPECT_EQ(record[0].find_first_not_of('x'), std::string_view::npos) << c.name;
      ASSERT_FALSE(reader.Read(&record).has_value()) << c.name;
      EXPECT_EQ(record, (std::vector<std::string_view>{"next"})) << c.name;
      continue;
    }
    for (int read = 0; read < 2; ++read) {
      ASSERT_TRUE(condition.has_value()) << c.name;
      EXPECT_EQ(condition->message(), "result record larger than 64 MiB") << c.name;
      EXPECT_TRUE(IsMalformedText(*condition)) << c.name;
      condition = reader.Read(&record);
    }
  }
}

// Inputs built from the bytes that matter to the rules, in random dialects, pieces and failures.
TEST(CsvParseReaderTest, AgreesWithTheReferenceOnARandomCorpus) {
  std::mt19937_64 random(20240309);
  const std::vector<std::string> atoms = {
      ",",
      ",",
      "\"",
      "\"",
      "\\",
      "\\",
      "\n",
      "\n",
      "\r",
      "a",
      "bc",
      "xyz",
      " ",
      "\t",
      "\xC2\xA7",
      "\xE2\x82\xAC",
      kFFFD,
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",
      "|",
      "\r\n",
      "ab",
      "'",
  };
  const std::vector<Dialect> dialects = {
      {},
      WithDelimiter('\t'),
      WithDelimiter(0xA7),
      WithDelimiter(0x20AC),
      WithDelimiter(0xFFFD),
      WithDelimiter(-7),
      WithTerminator("\r\n"),
      WithTerminator("ab"),
      WithTerminator("\n\n"),
      WithTerminator("\xE2\x82\xAC"),
      Dialect{.Delimiter = '|', .EscapeChar = '\'', .QuoteChar = '\'', .LineTerminator = "\r"},
      Dialect{.Delimiter = ';', .EscapeChar = 0xA7, .QuoteChar = 0x20AC, .LineTerminator = ""},
      Dialect{.EscapeChar = 0xFFFD},
      Dialect{.EscapeChar = -1, .QuoteChar = 0xD800},
  };
  const std::vector<std::vector<size_t>> pieces = {{1 << 20}, {1}, {2, 3}, {4096}, {7, 1, 13}};
  for (int i = 0; i < 4000; ++i) {
    std::string data;
    const size_t atoms_in_input = random() % (i < 3900 ? 60 : 40000);
    for (size_t k = 0; k < atoms_in_input; ++k) data += atoms[random() % atoms.size()];
    TraceInput input{data, dialects[random() % dialects.size()], pieces[random() % pieces.size()]};
    if (random() % 5 == 0) input.fail_at = random() % (data.size() + 1);
    input.reads_after_condition = static_cast<int>(random() % 2);
    input.open_quote_as_end = true;
    ASSERT_EQ(TraceFast(input), TraceReference(input)) << "case " << i << ", input: " << data;
  }
}

}  // namespace
}  // namespace quelt::client::brumo
