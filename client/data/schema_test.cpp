/*
 * Feeds JSON text to ParseSchema and compares either the columns it returns or the exact error
 * message. The broad checks are tables: success rows are flattened by Names into one line of text,
 * and failure rows also state whether the message must appear in the log. Because that log goes to
 * standard error, the tests that expect a failure capture the stream around the call. Separate
 * tests look inside a struct type directly and probe how deeply the input may nest.
 */
#include "client/data/schema.h"

#include <string>

#include <gtest/gtest.h>

namespace quelt::client::data {
namespace {

// Flattens the columns so that one comparison covers their number, order, names and nested types.
// Each column adds at least "=", so the separator appears even between unnamed columns: two
// nameless ints give "=INT =INT". Type is dereferenced unchecked, so each column must have one.
std::string Names(const std::vector<datatype::Column>& columns) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ' ';
    out += column.Name + "=" + column.Type->Name();
  }
  return out;
}

// Keys such as "nullable", "metadata" and "containsNull" leave the result unchanged, a missing or
// null name reads as empty, and missing or null "fields" gives no columns. With both "Fields" and
// "fields" present, the exact spelling, which also comes last, supplies them. The long s row is an
// ordinary literal because a raw string would keep its \x escapes as plain text.
TEST(SchemaTest, ReadsColumnsInOrder) {
  const struct {
    const char* json;
    const char* columns;
  } cases[] = {
      {R"j({"type":"struct","fields":[
          {"name":"id","type":"integer","nullable":true,"metadata":{"k":1}},
          {"name":"price","type":"decimal(10,2)"},
          {"name":"tags","type":{"type":"array","elementType":"string","containsNull":true}}]})j",
       "id=INT price=DECIMAL(10,2) tags=ARRAY<STRING>"},
      {R"j({"fields":[{"name":"m","type":{"type":"map","keyType":"string","valueType":"long"}}]})j",
       "m=MAP<STRING,BIGINT>"},
      {R"j({"fields":[{"name":"s","type":{"type":"struct","fields":[
          {"name":"a","type":"int"},
          {"name":"b","type":{"type":"struct","fields":[{"name":"c","type":"date"}]}}]}}]})j",
       "s=STRUCT<a:INT,b:STRUCT<c:DATE>>"},
      {R"j({"fields":[{"name":"e","type":{"type":"struct","fields":[]}},
                     {"name":"f","type":{"type":"struct"}}]})j",
       "e=STRUCT<> f=STRUCT<>"},
      // No "type" in a type object means array; the string form is never a complex type.
      {R"j({"fields":[{"name":"x","type":{"elementType":"double"}},
                     {"name":"y","type":{"type":7,"elementType":"short"}},
                     {"name":"z","type":"array<int>"}]})j",
       "x=ARRAY<DOUBLE> y=ARRAY<SMALLINT> z=ARRAY"},
      // Member names of field objects and of the schema match in any letter case.
      {R"j({"FIELDS":[{"Name":"a","TYPE":"bigint"},{"nAmE":"b","type":"char(3)"}]})j",
       "a=BIGINT b=CHAR(3)"},
      {R"j({"Fields":[{"name":"wrong","type":"int"}],"fields":[{"name":"right","type":"int"}]})j",
       "right=INT"},
      {"{\"field\xC5\xBF\":[{\"name\":\"longs\",\"type\":\"int\"}]}", "longs=INT"},
      {R"j({"fields":[{"type":"int"},{"name":null,"type":"int"}]})j", "=INT =INT"},
      {"{}", ""},
      {R"j({"type":"struct"})j", ""},
      {R"j({"fields":null})j", ""},
      {"null", ""},
      {R"j({"fields":[]})j", ""},
  };
  for (const auto& c : cases) {
    auto columns = ParseSchema(c.json);
    // The error is read only when the assertion fails, which is when the result holds one.
    ASSERT_TRUE(columns.has_value()) << c.json << ": " << columns.error().message();
    EXPECT_EQ(Names(*columns), c.columns) << c.json;
    // Names leaves comments out, so they are checked here, for the top-level columns only.
    for (const auto& column : *columns) EXPECT_EQ(column.Comment, "");
  }
}

// The fields are written as b, then a, so an implementation that sorted them by name would be
// noticed.
TEST(SchemaTest, StructFieldsKeepTheirOrderAndTypes) {
  auto columns = ParseSchema(R"j({"fields":[{"name":"s","type":{"type":"struct","fields":[
      {"name":"b","type":"string"},{"name":"a","type":"decimal(5,1)"}]}}]})j");
  ASSERT_TRUE(columns.has_value());
  // The raw pointer borrows from the column's shared pointer and stays valid only while `columns`
  // lives.
  const auto* type = dynamic_cast<const datatype::StructType*>((*columns)[0].Type.get());
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->Fields.size(), 2u);
  EXPECT_EQ(type->Fields[0].Name, "b");
  EXPECT_EQ(type->FieldType("a")->Name(), "DECIMAL(5,1)");
}

// The unlogged rows are the two whose message comes from DataTypeParser: a bad decimal precision
// and an unclosed char length. The "ARRAY" row shows that the kind inside a type object is
// case-sensitive, unlike member names and plain type names. The 1e999 row fails although "x" is no
// part of a schema.
TEST(SchemaTest, FailuresCarryAndLogTheirMessage) {
  const struct {
    const char* json;
    const char* message;
    bool logged;
  } cases[] = {
      {R"j({"fields":[{"name":"a","type":{"type":"ARRAY","elementType":"int"}}]})j",
       "invalid complex type name", true},
      {R"j({"fields":[{"name":"a"}]})j", "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":null}]})j", "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":5}]})j", "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":["int"]}]})j", "invalid complex type name", true},
      {R"j({"fields":[null]})j", "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":{"type":"array"}}]})j", "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":{"type":"map","keyType":"int"}}]})j",
       "invalid complex type name", true},
      {R"j({"fields":[{"name":"a","type":"decimal(x)"}]})j",
       "parse DecimalType error with invalid precision", false},
      {R"j({"fields":[{"name":"a","type":{"type":"array","elementType":"char(1"}}]})j",
       "Expect char is ')', but got others.", false},
      {"not json", "parse result schema error:invalid JSON at line 1, column 2", true},
      {"", "parse result schema error:unexpected end of JSON input", true},
      {R"j({"fields":[],"x":1e999})j", "parse result schema error:JSON number out of range", true},
      {R"j({"fields":{}})j", "parse result schema error:cannot read a JSON object as \"fields\"",
       true},
      {R"j({"fields":["a"]})j",
       "parse result schema error:cannot read a JSON string as a field object", true},
      {R"j([1])j", "parse result schema error:cannot read a JSON array as the schema object", true},
      // The shape is checked first, so the bad name wins over the bad type before it.
      {R"j({"fields":[{"name":"a","type":5},{"name":1,"type":"int"}]})j",
       "parse result schema error:cannot read a JSON number as \"name\"", true},
      {R"j({"fields":[{"name":"s","type":{"type":"struct","fields":7}}]})j",
       "parse result schema error:cannot read a JSON number as \"fields\"", true},
  };
  for (const auto& c : cases) {
    // The capture has to start before the call and be collected before the first assertion, since
    // a failed ASSERT leaves the test at once and would otherwise leave the stream captured.
    testing::internal::CaptureStderr();
    auto columns = ParseSchema(c.json);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(columns.has_value()) << c.json;
    EXPECT_EQ(columns.error().message(), c.message) << c.json;
    if (c.logged) {
      EXPECT_NE(log.find("\"@level\":\"info\""), std::string::npos) << log;
      // The message is searched for in its JSON-encoded form, because the log line escapes inner
      // quotes: "fields" within a message is written there as \"fields\".
      EXPECT_NE(log.find("\"@message\":" + nlohmann::json(c.message).dump()), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "") << c.json;
    }
  }
}

// Checks both sides of the nesting limit: a text far beyond it must return an error, and a deep
// but permitted one must still parse.
TEST(SchemaTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  std::string deep = R"j({"fields":[{"name":"a","type":)j";
  // Each round opens one more JSON object, so the text ends up about 100 times deeper than the
  // 1000 levels allowed.
  for (int i = 0; i < 100000; ++i) deep += R"j({"type":"array","elementType":)j";
  deep += "\"int\"";
  for (int i = 0; i < 100000; ++i) deep += "}";
  deep += "}]}";
  testing::internal::CaptureStderr();
  auto columns = ParseSchema(deep);
  // Called to end the capture; the text itself is not examined.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(columns.has_value());
  EXPECT_EQ(columns.error().message(),
            "parse result schema error:JSON nested deeper than 1000 levels");

  std::string nested = R"j({"fields":[{"name":"a","type":)j";
  // Each round adds three JSON levels: the type object, its "fields" array and the field object.
  // With the three outer levels that makes 200 * 3 + 3 = 603, below the limit of 1000.
  for (int i = 0; i < 200; ++i) nested += R"j({"type":"struct","fields":[{"name":"n","type":)j";
  nested += "\"int\"";
  for (int i = 0; i < 200; ++i) nested += "}]}";
  nested += "}]}";
  EXPECT_TRUE(ParseSchema(nested).has_value());
}

}  // namespace
}  // namespace quelt::client::data
