/*
 * Encodes small frames and judges the bytes in three ways: an independent Arrow reader run under
 * node, a direct look at the file's layout, and the project's own ReadArrow. AllTypesFrame
 * supplies the frame that most of these checks share, so its field order and row count are built
 * into the expected indexes and buffer counts. Tests that use node first write their bytes through
 * the ArrowTest fixture, whose directory lasts as long as one test. The last tests cover the
 * consuming overload and damaged input.
 */
#include "platform/frames/arrow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "platform/frames/arrow_format_generated.h"
#include "testing/arrow_read/arrow_read.h"

namespace quelt::platform::frames {
namespace {

using namespace std::chrono_literals;
namespace fb = arrowfb;

// Every field type, each with a null in the middle, plus metadata of every kind.
Frame AllTypesFrame() {
  // Gives 15 fields of three rows: indexes 0 to 13 in the order of the add calls, and "strict" at
  // 14. Other tests use the indexes 12, 13 and 30 that follow from this, so a new field in the
  // middle shifts them.
  Frame frame;
  frame.Name = "all types";
  frame.RefID = "A";
  frame.Meta = FrameMeta{
      .ExecutedQueryString = "SELECT * FROM t WHERE s = 'é'",
      .PreferredVisualization = "table",
      .Notices = {{.Severity = NoticeSeverity::Warning, .Text = "result truncated to 3 rows"}}};
  // The field's type comes from the first value, so both values must be of one type. The returned
  // reference holds only until the next field is added, which may move the vector's elements.
  auto add = [&](std::string name, Value first, Value last) -> Field& {
    Field& field = frame.Fields.emplace_back(std::move(name), *TypeOf(first));
    EXPECT_TRUE(field.Append(first).has_value());
    field.AppendNull();
    EXPECT_TRUE(field.Append(last).has_value());
    return field;
  };
  // The integer fields hold the ends of their ranges, so a wrong width or sign shows up as a
  // changed value.
  add("i8", int8_t{-128}, int8_t{127});
  add("i16", int16_t{-32768}, int16_t{32767});
  // Written as a subtraction because 2147483648 does not fit in an int.
  add("i32", int32_t{-2147483647 - 1}, int32_t{2147483647});
  add("i64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  add("u8", uint8_t{0}, uint8_t{255});
  add("u16", uint16_t{0}, uint16_t{65535});
  add("u32", uint32_t{0}, uint32_t{4294967295u});
  add("u64", uint64_t{0}, std::numeric_limits<uint64_t>::max());
  // Both numbers are exact in binary, so they print without rounding.
  add("f32", 0.5f, -3.25f);
  add("f64", 1e-300, -12345.678);
  add("s", std::string_view("日本"), std::string_view(""));
  add("b", true, false);
  // One second before the epoch, which must come out as -1000000000 nanoseconds; the other time
  // has digits down to the single nanosecond.
  add("t", Time{-1s}, Time{1700000000123456789ns});
  // The last value is the JSON text null, which has to stay distinct from the missing value in the
  // middle row.
  Field& json = add("j", JsonText{R"({"k":[1,null]})"}, JsonText{"null"});
  json.Labels = {{"host", "a"}, {"dc", "x\"y"}};
  json.Config = FieldConfig{.DisplayNameFromDS = "J", .Unit = "short"};
  // Adding this field may leave the json reference dangling, so the labels and config are set
  // before it.
  Field& strict = frame.Fields.emplace_back("strict", FieldType::Int32, /*nullable=*/false);
  for (int32_t v : {1, 2, 3}) strict.AppendInt32(v);
  return frame;
}

// Reads until the pipe's end, which comes when the child closes its output. The output has to be
// drained before pclose waits for the child, or a child blocked on a full pipe would not exit.
std::string Slurp(FILE* pipe) {
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return out;
}

// Decodes Arrow files with apache-arrow through the host driver's decoder: an Arrow reader
// written independently of ours is the real judge of the encoding.
std::vector<nlohmann::json> DecodeWithApacheArrow(const std::vector<std::string>& files) {
  // Without the variable the script is looked up from the current directory, so the test must then
  // run in the source root.
  const char* source = std::getenv("QUELT_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/e2e/host-driver/decode-arrow.mjs";
  std::string command = "node " + script;
  for (const auto& file : files) command += " '" + file + "'";
  // Error output joins the normal output so that a failing exit status below can show what node
  // said.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  const std::string out = Slurp(pipe);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::vector<nlohmann::json> frames;
  size_t start = 0;
  // The decoder prints one JSON document per line, and a line counts only once its newline is
  // found: two documents with a newline after each give two frames, while a tail without a newline
  // is dropped.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    frames.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  return frames;
}

class ArrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("arrow_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file is closed before the path goes to another process. Binary mode keeps
    // newline bytes as they are.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ArrowTest, ApacheArrowReadsEveryTypeNullsAndMetadataExactly) {
  // The frame is a temporary, so this goes through the consuming overload.
  auto bytes = MarshalArrow(AllTypesFrame());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto frames = DecodeWithApacheArrow({Write("all.arrow", *bytes)});
  ASSERT_EQ(frames.size(), 1u);
  const nlohmann::json& got = frames[0];

  EXPECT_EQ(got["name"], "all types");
  EXPECT_EQ(got["refId"], "A");
  // Both sides are parsed JSON, so the order of keys and the spacing do not matter.
  EXPECT_EQ(got["meta"], nlohmann::json::parse(R"({"executedQueryString":
      "SELECT * FROM t WHERE s = 'é'", "preferredVisualisationType": "table",
      "notices": [{"severity": "warning", "text": "result truncated to 3 rows"}]})"));
  EXPECT_EQ(got["rows"], 3);

  // name -> [type, values as the decoder prints them (64-bit numbers as text)]
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "i8": ["int8", [-128, null, 127]],
    "i16": ["int16", [-32768, null, 32767]],
    "i32": ["int32", [-2147483648, null, 2147483647]],
    "i64": ["int64", ["-9223372036854775808", null, "9223372036854775807"]],
    "u8": ["uint8", [0, null, 255]],
    "u16": ["uint16", [0, null, 65535]],
    "u32": ["uint32", [0, null, 4294967295]],
    "u64": ["uint64", ["0", null, "18446744073709551615"]],
    "f32": ["float32", [0.5, null, -3.25]],
    "f64": ["float64", [1e-300, null, -12345.678]],
    "s": ["string", ["日本", null, ""]],
    "b": ["bool", [true, null, false]],
    "t": ["time", ["-1000000000", null, "1700000000123456789"]],
    "j": ["json", ["{\"k\":[1,null]}", null, "null"]],
    "strict": ["int32", [1, 2, 3]]
  })");
  ASSERT_EQ(got["fields"].size(), expected.size());
  for (const auto& field : got["fields"]) {
    const std::string name = field["name"];
    SCOPED_TRACE(name);
    // Looking up a missing key in a const JSON object is undefined, so an unexpected name has to
    // stop the test here.
    ASSERT_TRUE(expected.contains(name));
    EXPECT_EQ(field["type"], expected[name][0]);
    EXPECT_EQ(field["values"], expected[name][1]);
    // The field built as not nullable must stay so in the schema; that it merely holds no nulls is
    // a different matter.
    EXPECT_EQ(field["nullable"], name != "strict");
  }
  const nlohmann::json& json_field = got["fields"][13];
  EXPECT_EQ(json_field["arrowType"], "Binary");
  EXPECT_EQ(json_field["labels"], nlohmann::json::parse(R"({"dc":"x\"y","host":"a"})"));
  EXPECT_EQ(json_field["config"], nlohmann::json::parse(R"({"displayNameFromDS":"J",
                                                            "unit":"short"})"));
  EXPECT_EQ(got["fields"][12]["arrowType"], "Timestamp<NANOSECOND>");
  // A field without labels or config must lack the keys altogether, not carry empty ones.
  EXPECT_FALSE(got["fields"][0].contains("labels"));
  EXPECT_FALSE(got["fields"][0].contains("config"));
}

// Two kinds of empty: a frame with no fields at all, and one with fields but no rows.
TEST_F(ArrowTest, EmptyFramesDecode) {
  Frame no_fields;
  no_fields.Name = "A";
  no_fields.RefID = "A";
  no_fields.Meta = FrameMeta{.ExecutedQueryString = "SELECT 1"};
  Frame no_rows;
  no_rows.RefID = "B";
  // Even with no rows a text column has one offset, (0 + 1) * 4 = 4 bytes, so its offsets buffer
  // is not empty.
  no_rows.Fields.emplace_back("s", FieldType::String);
  no_rows.Fields.emplace_back("t", FieldType::Time);
  auto frames = DecodeWithApacheArrow(
      {Write("a.arrow", *MarshalArrow(no_fields)), Write("b.arrow", *MarshalArrow(no_rows))});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["fields"].size(), 0u);
  EXPECT_EQ(frames[0]["meta"]["executedQueryString"], "SELECT 1");
  EXPECT_EQ(frames[1]["rows"], 0);
  EXPECT_EQ(frames[1]["fields"][0]["values"], nlohmann::json::array());
  EXPECT_FALSE(frames[1].contains("meta"));
}

TEST(ArrowLayoutTest, FileStructureAndEightByteAlignment) {
  auto encoded = MarshalArrow(AllTypesFrame());
  ASSERT_TRUE(encoded.has_value());
  const std::string& file = *encoded;
  // Guards the arithmetic below, which steps back ten bytes from the end.
  ASSERT_GT(file.size(), 16u);
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");

  int32_t footer_size;
  // The file ends with the footer, four bytes of its size and six of magic, so the size sits ten
  // bytes before the end and the footer starts that many bytes before it.
  std::memcpy(&footer_size, file.data() + file.size() - 10, 4);
  const size_t footer_at = file.size() - 10 - footer_size;
  EXPECT_EQ(footer_at % 8, 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // The verifier checks the offsets inside the footer before anything is read through them.
  flatbuffers::Verifier footer_check(bytes + footer_at, footer_size);
  ASSERT_TRUE(fb::VerifyFooterBuffer(footer_check));
  const fb::Footer* footer = fb::GetFooter(bytes + footer_at);
  ASSERT_EQ(footer->record_batches()->size(), 1u);
  EXPECT_EQ(footer->schema()->fields()->size(), 15u);

  const fb::Block* block = footer->record_batches()->Get(0);
  EXPECT_EQ(block->offset() % 8, 0);
  EXPECT_EQ(block->meta_data_length() % 8, 0);
  uint32_t marker;
  std::memcpy(&marker, file.data() + block->offset(), 4);
  EXPECT_EQ(marker, 0xFFFFFFFFu);
  // Skips the four marker bytes and the four length bytes; the block's metadata length includes
  // these eight, so they are taken off for the verifier too.
  const uint8_t* message_at = bytes + block->offset() + 8;
  flatbuffers::Verifier message_check(message_at, block->meta_data_length() - 8);
  ASSERT_TRUE(message_check.VerifyBuffer<fb::Message>(nullptr));
  const auto* batch = flatbuffers::GetRoot<fb::Message>(message_at)->header_as_RecordBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->length(), 3);
  // Three buffers for text (validity, offsets, bytes), two for the rest; none without nulls has
  // a validity bitmap.
  EXPECT_EQ(batch->buffers()->size(), 2u * 15 + 2);
  for (const fb::Buffer* buffer : *batch->buffers()) {
    EXPECT_EQ(buffer->offset() % 8, 0);
    // Offsets count from the start of the batch's body, so a buffer's end may not pass the body's
    // length.
    EXPECT_LE(buffer->offset() + buffer->length(), block->body_length());
  }
  EXPECT_EQ(batch->buffers()->Get(30)->length(), 0);  // "strict" validity, after 2 text fields
  EXPECT_EQ(batch->nodes()->Get(0)->null_count(), 1);
}

// Field a has one row and b has none; the error must name the frame, both fields and both counts.
TEST(ArrowLayoutTest, UnequalFieldLengthsFail) {
  Frame frame;
  frame.Name = "x";
  frame.Fields.emplace_back("a", FieldType::Bool).AppendBool(true);
  frame.Fields.emplace_back("b", FieldType::Bool);
  auto encoded = MarshalArrow(frame);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(),
            "frame x has fields of different lengths: field 0 has 1 rows but field 1 has 0");
}

TEST(ArrowReadBackTest, EveryTypeNullAndMetadataReadsBack) {
  const Frame frame = AllTypesFrame();
  auto encoded = MarshalArrow(frame);
  ASSERT_TRUE(encoded.has_value());
  auto read = ReadArrow(*encoded);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->frame.Name, "all types");
  EXPECT_EQ(read->frame.RefID, "A");
  // Parsed before comparing, so the order of the keys does not matter here.
  EXPECT_EQ(nlohmann::json::parse(read->schema_metadata["meta"]),
            nlohmann::json::parse(FrameMetaToJson(*frame.Meta).dump()));
  ASSERT_EQ(read->frame.Fields.size(), frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    Field expected = frame.Fields[i];
    expected.Labels.clear();
    expected.Config.reset();
    EXPECT_EQ(read->frame.Fields[i], expected) << expected.Name;
  }
  // This compares the raw text, so the order counts: "dc" comes before "host" although the labels
  // were set the other way round.
  EXPECT_EQ(read->field_metadata[13]["labels"], R"({"dc":"x\"y","host":"a"})");
}

TEST(ArrowReadBackTest, AConsumedFrameEncodesTheSameBytesAndKeepsNoField) {
  Frame frame = AllTypesFrame();
  // A named frame binds to the const overload, so it is still whole for the call below. The two
  // calls cannot change places, as the second empties the frame.
  const auto kept = MarshalArrow(frame);
  const auto consumed = MarshalArrow(std::move(frame));
  ASSERT_TRUE(kept && consumed);
  EXPECT_EQ(*consumed, *kept);
  EXPECT_TRUE(frame.Fields.empty());  // NOLINT(bugprone-use-after-move): the point of the test
}

TEST(ArrowReadBackTest, DamagedFilesFailWithoutReadingOutside) {
  // Starts from a valid file, so that each failure below comes from the one change made to it.
  const std::string file = *MarshalArrow(AllTypesFrame());
  EXPECT_EQ(ReadArrow(file.substr(0, file.size() - 1)).error().message(),
            "arrow file: no magic at both ends");
  std::string big_footer = file;
  // Sets the highest byte of the little-endian footer size, making it at least 0x7f000000, about
  // 2.1 billion: still positive as an int32_t but far larger than the file.
  big_footer[file.size() - 10 + 3] = 0x7f;
  EXPECT_EQ(ReadArrow(big_footer).error().message(), "arrow file: bad footer size");
  // Any single damaged byte: a failure or a file that still holds together, never a read past
  // the bytes (the sanitizer build checks).
  for (size_t i = 0; i < file.size(); ++i) {
    std::string damaged = file;
    // Xor with a nonzero value changes any byte, so no round tests the intact file; the letter A,
    // 0x41, becomes 0x1b.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    (void)ReadArrow(damaged);
  }
}

}  // namespace
}  // namespace quelt::platform::frames
