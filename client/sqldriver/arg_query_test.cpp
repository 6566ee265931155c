/*
 * Checks how argument values replace the ? and @name placeholders of a statement. Two tests run
 * tables of Case through namedArgQueryToSql, one for binding rules and one for placeholders that
 * must stay as text. The other two work on the query objects directly, setting arguments more than
 * once on the same split statement to show that new values replace the old ones.
 */
#include <gtest/gtest.h>

#include "client/sqldriver/named_arg_query.h"
#include "client/sqldriver/position_arg_query.h"

namespace quelt::client::sqldriver {
namespace {

using platform::sql::NamedValue;
using platform::sql::Value;

// Both helpers leave the ordinal at 0, so the expected texts rest on names and list order alone.
NamedValue Named(std::string name, Value value) { return {std::move(name), 0, std::move(value)}; }
NamedValue Unnamed(Value value) { return {"", 0, std::move(value)}; }

struct Case {
  std::string sql;
  std::vector<NamedValue> args;
  std::string bound;  // empty when binding fails
  // Empty, also when a case leaves it out, means that binding must succeed. The empty statement
  // therefore expects an empty text and not a failure.
  std::string error;
};

// Surplus arguments are ignored and missing ones fail, with positions counted from one. With no
// arguments at all the statement comes back unchanged. A name runs as far as it can, so @a_1 is
// not @a followed by _1; @1 is no placeholder, and in @@a just the second @ belongs to one.
TEST(ArgQueryTest, BindsNamedAndPositionalArguments) {
  const Case cases[] = {
      {"select * from t where a = ? and b = ?",
       {Unnamed(int64_t{1}), Unnamed(int64_t{2})},
       "select * from t where a = 1 and b = 2"},
      {"select * from t where a = ? and b = ?",
       {Unnamed(int64_t{1})},
       "",
       "2th arg is not set for \"select * from t where a = ? and b = ?\""},
      {"select f(?)", {Unnamed(int64_t{7})}, "select f(7)"},
      {"select * from t where a = @id or b = @id",
       {Named("id", int64_t{5})},
       "select * from t where a = 5 or b = 5"},
      {"select @a, @b",
       {Named("x", int64_t{1})},
       "",
       "value of [a, b] are not set for \"select @a, @b\""},
      {"select @a, @b",
       {Named("a", int64_t{1})},
       "",
       "value of b is not set for \"select @a, @b\""},
      {"select @a", {Named("a", int64_t{1}), Named("c", int64_t{2})}, "select 1"},
      {"select ?", {Unnamed(int64_t{1}), Unnamed(int64_t{2}), Unnamed(int64_t{3})}, "select 1"},
      {"select ? where x = @a", {}, "select ? where x = @a"},
      {"select ?", {Unnamed(std::string("it's a \\ test"))}, R"(select 'it\'s a \\ test')"},
      {"select ?, ?, ?",
       {Unnamed(1000000.0), Unnamed(100000.0), Unnamed(0.00001)},
       "select 1e+06, 100000, 1e-05"},
      {"select ?, ?, ?", {Unnamed(-12), Unnamed(true), Unnamed(false)}, "select -12, true, false"},
      {"select @a_1, @a", {Named("a_1", int64_t{1}), Named("a", int64_t{2})}, "select 1, 2"},
      {"select @1, @@a", {Named("a", int64_t{3})}, "select @1, @3"},
      {"select ?, ?",
       {Unnamed(platform::sql::Null{}), Unnamed(platform::sql::Bytes{0x0A, 0xFF})},
       "select NULL, unhex('0AFF')"},
      {"", {Unnamed(int64_t{1})}, ""},
  };
  for (const auto& c : cases) {
    auto bound = namedArgQueryToSql(c.sql, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(bound.has_value()) << c.sql << ": " << bound.error().message();
      EXPECT_EQ(*bound, c.bound) << c.sql;
    } else {
      ASSERT_FALSE(bound.has_value()) << c.sql;
      EXPECT_EQ(bound.error().message(), c.error) << c.sql;
    }
  }
}

// A value bound inside a literal or a comment would close the literal and run its text as SQL;
// placeholders there are left alone.
TEST(ArgQueryTest, PlaceholdersInsideLiteralsAndCommentsAreNotBound) {
  // Of the seven question marks in the first statement only the fourth and sixth are bound, to 1
  // and 2; the newline ends the comment before the sixth. A backslash keeps the quote after it
  // from closing the literal, and an unterminated literal or comment runs to the end of the text.
  const Case cases[] = {
      {"select '?', \"?\", `?`, ? -- ?\n, ? /* ? */",
       {Unnamed(int64_t{1}), Unnamed(int64_t{2})},
       "select '?', \"?\", `?`, 1 -- ?\n, 2 /* ? */"},
      {"select 'it\\'s ?', ?", {Unnamed(int64_t{1})}, "select 'it\\'s ?', 1"},
      {"select * from t where name = '@who' and id = @id",
       {Named("id", int64_t{9}), Named("who", std::string("x' or '1'='1"))},
       "select * from t where name = '@who' and id = 9"},
      {"select ? -- unterminated comment ?",
       {Unnamed(int64_t{1})},
       "select 1 -- unterminated comment ?"},
      {"select ?, 'unterminated ?", {Unnamed(int64_t{1})}, "select 1, 'unterminated ?"},
  };
  for (const auto& c : cases) {
    auto bound = namedArgQueryToSql(c.sql, c.args);
    ASSERT_TRUE(bound.has_value()) << c.sql << ": " << bound.error().message();
    EXPECT_EQ(*bound, c.bound) << c.sql;
  }
}

TEST(ArgQueryTest, SetArgsStartsAgainAtTheFirstPlaceholder) {
  PositionArgQuery query = NewPositionArgQuery("a ? b ? c");
  // Text and slots alternate, an empty piece standing for each slot, so the slots are at indexes 1
  // and 3.
  EXPECT_EQ(query.queryPieces, (std::vector<std::string>{"a ", "", " b ", "", " c"}));
  query.SetArgs({int64_t{1}, int64_t{2}});
  // The 2 of the call before must be gone after this one; were it kept, toSql would give "a 3 b 2
  // c" instead of the error.
  query.SetArgs({int64_t{3}});
  EXPECT_EQ(query.toSql().error().message(), "2th arg is not set for \"a ? b ? c\"");
  query.SetArgs({int64_t{4}, int64_t{5}});
  EXPECT_EQ(*query.toSql(), "a 4 b 5 c");
}

TEST(ArgQueryTest, NamedQueryRecordsEverySlotOfAName) {
  NamedArgQuery query = NewNamedArgQuery("@x+@y+@x");
  // The empty text before the first @x still takes index 0, which puts the three slots at 1, 3 and
  // 5.
  EXPECT_EQ(query.argPositions["x"], (std::vector<size_t>{1, 5}));
  EXPECT_EQ(query.argPositions["y"], (std::vector<size_t>{3}));
  query.SetArg("x", std::string("a"));
  query.SetArg("y", int64_t{2});
  // Setting a name again overwrites both of its slots.
  query.SetArg("x", std::string("b"));
  EXPECT_EQ(*query.toSql(), "'b'+2+'b'");
}

}  // namespace
}  // namespace quelt::client::sqldriver
