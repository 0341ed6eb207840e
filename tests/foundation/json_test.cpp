/*
 * Checks the reading and writing of JSON. The reader turns a text into a JsonValue or into an
 * error with line and column, and numbers are kept as exact decimal digits with an exponent, not
 * as doubles. The writer gives compact text back, and it is there that a number with a fraction is
 * cut to the digits of its nearest double, as long as a double can hold it. Many of the writer and
 * number tests get their input through read_ok, so a fault in the reader can show up as a failure
 * in them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "foundation/json_number.h"
#include "foundation/json_reader.h"
#include "foundation/json_value.h"
#include "foundation/json_writer.h"

namespace lanternhop {
namespace {

using std::string;

// A failed read is reported but does not stop the test: the caller then goes on with a JSON null,
// which is what an empty JsonValue is.
JsonValue read_ok(const string& text) {
  JsonReadResult r = read_json_value(text);
  EXPECT_TRUE(r.value.has_value()) << text << ": " << r.error;
  return r.value.value_or(JsonValue());
}

TEST(JsonWriterTest, NumberForms) {
  struct Case {
    const char* text;
    const char* written;
    const char* why;
  };
  // A number that is exactly whole is written with its digits in full. The others here go through
  // the nearest double and take the plain form from 0.1 up to 10^7, the exponent form outside it.
  // So 0.0125 becomes 1.25e-2, and 1234567.00000000000000001, which is not whole, becomes
  // 1234567.0 although its double is. The same rule separates -0, written 0, from 1e-400, whose
  // double has become zero and is written 0.0.
  Case cases[] = {
      {"1.0", "1", "a whole number loses its fraction"},
      {"1e2", "100", "a whole number loses its exponent"},
      {"1E+2", "100", "capital E and plus sign"},
      {"100e-2", "1", "whole after scaling"},
      {"1e21", "1000000000000000000000", "all the digits, no exponent"},
      {"-0", "0", "minus zero"},
      {"-0.0e5", "0", "minus zero in any form"},
      {"9007199254740993", "9007199254740993", "integers are exact, not doubles"},
      {"-12", "-12", "negative integer"},
      {"0.5", "0.5", "plain form"},
      {"123.25", "123.25", "plain form"},
      {"0.1", "0.1", "0.1 is the lower end of the plain form"},
      {"0.05", "5.0e-2", "below 0.1: exponent form with .0"},
      {"0.0125", "1.25e-2", "exponent form"},
      {"-0.05", "-5.0e-2", "negative exponent form"},
      {"9999999.5", "9999999.5", "just below 10^7: plain"},
      {"12345678.5", "1.23456785e7", "10^7 and above: exponent form, no sign"},
      {"1234567.00000000000000001", "1234567.0", "a fraction lost in the double still prints .0"},
      {"0.3333333333333333333333", "0.3333333333333333", "shortest digits of the nearest double"},
      {"1e-400", "0.0", "a tiny fraction becomes the double zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(read_ok(c.text)), c.written) << c.why << ": " << c.text;
}

TEST(JsonWriterTest, NumbersFromDoubles) {
  EXPECT_EQ(json_number_text(*json_number_from_double(1.0 / 3)), "0.3333333333333333");
  EXPECT_EQ(json_number_text(*json_number_from_double(9007199254740992.0)), "9007199254740992") << "2^53";
  EXPECT_EQ(json_number_text(*json_number_from_double(std::ldexp(1.0, 70))), "1180591620717411303424")
      << "2^70 exactly, not its shortest digits";
  EXPECT_EQ(json_number_text(*json_number_from_double(3.0)), "3");
  EXPECT_EQ(*json_number_from_double(-0.0), JsonNumber{}) << "minus zero is zero";
  // The digits are scaled by 10^-55, which gives 0.10000000000000000555 and so on, the value a
  // double really holds for 0.1.
  EXPECT_EQ(*json_number_from_double(0.1),
            make_json_number(false, "1000000000000000055511151231257827021181583404541015625", -55))
      << "the exact value of the double";
  EXPECT_EQ(json_number_to_double(*json_number_from_double(5e-324)), 5e-324) << "smallest subnormal";
  // JSON has no form for infinity or NaN, so the conversion gives no number, and a caller has to
  // check for that before using the result.
  EXPECT_EQ(json_number_from_double(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(json_number_from_double(std::nan("")), std::nullopt);
}

TEST(JsonNumberTest, IntegerConversions) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> exact;
    std::optional<std::int64_t> rounded;
    const char* why;
  };
  // The exact conversion gives a value when the number is whole and fits 64 bits, the rounding one
  // when the rounded number fits. 9223372036854775807.5 lies between an odd and an even neighbour,
  // goes to the even 9223372036854775808 and no longer fits. 0.0005 has 5 as its first digit, but
  // that digit is not the tenths, so it must not be taken for a half.
  Case cases[] = {
      {"2.5", std::nullopt, 2, "a tie goes to the even neighbour"},
      {"3.5", std::nullopt, 4, "a tie goes to the even neighbour"},
      {"-2.5", std::nullopt, -2, "ties are symmetric"},
      {"12.5", std::nullopt, 12, "chat time example"},
      {"2.5000001", std::nullopt, 3, "above the half"},
      {"0.4", std::nullopt, 0, "below the half"},
      {"-0.6", std::nullopt, -1, "negative, above the half"},
      {"0.0005", std::nullopt, 0, "digits only after leading zeros"},
      {"1e2", 100, 100, "whole number"},
      {"9223372036854775807", INT64_MAX, INT64_MAX, "largest"},
      {"-9223372036854775808", INT64_MIN, INT64_MIN, "smallest"},
      {"9223372036854775808", std::nullopt, std::nullopt, "too large does not wrap"},
      {"9223372036854775807.5", std::nullopt, std::nullopt, "rounds beyond the largest"},
      {"1e19", std::nullopt, std::nullopt, "too large"},
  };
  for (const auto& c : cases) {
    JsonNumber n = read_ok(c.text).as_number();
    EXPECT_EQ(json_number_to_int64(n), c.exact) << c.why << ": " << c.text;
    EXPECT_EQ(json_number_round_half_even(n), c.rounded) << c.why << ": " << c.text;
  }
}

TEST(JsonNumberTest, ToDouble) {
  EXPECT_EQ(json_number_to_double(read_ok("0.1").as_number()), 0.1);
  EXPECT_EQ(json_number_to_double(read_ok("-2.5e-3").as_number()), -2.5e-3);
  // The reader takes numbers below 1e400, which is more than a double can hold, so a number that
  // was read well can still become an infinity here.
  EXPECT_EQ(json_number_to_double(read_ok("1e399").as_number()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_number_to_double(read_ok("-1e309").as_number()), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_number_to_double(make_json_number(false, "1", -100000)), 0.0);
  EXPECT_EQ(json_number_to_double(make_json_number(false, "00250", -2)), 2.5) << "unnormalised input";
}

TEST(JsonWriterTest, StringEscapes) {
  string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Bytes 0 to 47 are written out, as they hold the control characters and the quote at 34. Bytes
  // 48 to 91 are copied from the input, 92 is the doubled backslash, and 93 to 255 are copied
  // again, so bytes from 127 up must pass unchanged.
  string expected = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
                    "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
                    "\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./" +
                    all.substr(48, 92 - 48) + "\\\\" + all.substr(93) + "\"";
  EXPECT_EQ(write_json(JsonValue(all)), expected) << "only quote, backslash and bytes below 32 are escaped";
  EXPECT_EQ(read_ok(expected).as_string(), all) << "and every byte reads back";
}

TEST(JsonWriterTest, ABoundedTextIsWhollyWithinItsBoundOrNothing) {
  const JsonValue value = read_ok(R"({"a":["x\u0001y",12.5,null]})");
  const string text = write_json(value);
  ASSERT_EQ(text, "{\"a\":[\"x\\u0001y\",12.5,null]}");
  struct Case {
    std::size_t bound;
    std::optional<string> written;
    const char* why;
  };
  const Case cases[] = {
      {text.size(), text, "exactly as long as its bound"},
      {text.size() - 1, std::nullopt, "a byte short: the closing brace"},
      {10, std::nullopt, "within an escape"},
      {0, std::nullopt, "no room at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json_within(value, c.bound), c.written) << c.why;
}

TEST(JsonReaderTest, StringEscapes) {
  struct Case {
    const char* text;
    string expected;
    const char* why;
  };
  Case cases[] = {
      {R"("\u20ac")", "\xAC", "a \\u escape keeps the low 8 bits of its code"},
      {R"("\u00E9")", "\xE9", "upper-case hex digits"},
      {R"("\ud83d\ude00")", string("\x3D\x00", 2), "surrogates are two separate codes"},
      {R"("a\/b")", "a/b", "escaped solidus"},
      {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t", "the short escapes"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9", "raw UTF-8 bytes pass through"},
      {"\"tab\there\"", "tab\there", "a raw control character is taken as it comes"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text).as_string(), c.expected) << c.why;
}

TEST(JsonReaderTest, ObjectsKeepOrderAndRepeatedNames) {
  const string text = R"({"b":1,"a":[true,false,null],"b":{"x":"y"},"":-0.5})";
  JsonValue v = read_ok(text);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 4u);
  EXPECT_EQ(v.as_object()[2].first, "b");
  EXPECT_EQ(*v.find("b"), JsonValue(1)) << "lookups take the first member of a name";
  EXPECT_EQ(write_json(v), text) << "written back in document order, repeats included";
  EXPECT_EQ(write_json(read_ok(" {\n\t\"a\" : [ 1 , 2 ] }\r\n ")), R"({"a":[1,2]})") << "compact";
}

TEST(JsonReaderTest, RefusesWhatIsNotOneValue) {
  struct Case {
    const char* text;
    const char* error;
    const char* why;
  };
  // Columns count from 1 and point at the character that could not be taken, or one past the end
  // when a number stops too early. An unclosed string, a cut literal and too large a number are
  // reported where they start. In the two-line case the second line has two spaces, the quoted
  // name in columns 3 to 5 and a space, so the 1 stands in column 7.
  Case cases[] = {
      {"", "Invalid JSON at line 1, column 1: the text ends where a value should start", "empty"},
      {"<html>", "Invalid JSON at line 1, column 1: unexpected character '<' where a value should start", "HTML"},
      {"{} x", "Invalid JSON at line 1, column 4: unexpected character 'x' after the JSON value", "trailing text"},
      {"{}{}", "Invalid JSON at line 1, column 3: unexpected character '{' after the JSON value", "two values"},
      {"1 2", "Invalid JSON at line 1, column 3: unexpected character '2' after the JSON value", "two numbers"},
      {"{\n  \"a\" 1}", "Invalid JSON at line 2, column 7: expected ':' after a member name, found character '1'",
       "line and column"},
      {"[1,]", "Invalid JSON at line 1, column 4: unexpected character ']' where a value should start",
       "trailing comma"},
      {"{\"a\":1,}", "Invalid JSON at line 1, column 8: expected a member name in double quotes, found character '}'",
       "trailing comma in an object"},
      {"[1 2]", "Invalid JSON at line 1, column 4: expected ',' or ']' after an array element, found character '2'",
       "missing comma"},
      {"\"abc", "Invalid JSON at line 1, column 1: a string is not closed by a double quote", "unclosed string"},
      {"\"\\x\"", "Invalid JSON at line 1, column 3: invalid escape in a string: a backslash followed by character 'x'",
       "unknown escape"},
      {"\"\\u12G4\"", "Invalid JSON at line 1, column 6: expected four hexadecimal digits after \\u, found character 'G'",
       "bad \\u escape"},
      {"01", "Invalid JSON at line 1, column 2: a number may not have a leading zero", "leading zero"},
      {"1.", "Invalid JSON at line 1, column 3: expected a digit after the decimal point, found end of text",
       "no fraction digits"},
      {"-", "Invalid JSON at line 1, column 2: expected a digit in a number, found end of text", "lone minus"},
      {"1e", "Invalid JSON at line 1, column 3: expected a digit in the exponent, found end of text", "no exponent"},
      {"tru", "Invalid JSON at line 1, column 1: unexpected character 't' where a value should start", "cut literal"},
      {"\xEF\xBB\xBF{}", "Invalid JSON at line 1, column 1: unexpected byte 0xEF where a value should start",
       "a byte order mark is not white space"},
      {"1e400", "Invalid JSON at line 1, column 1: the number is too large (1e400 or more)", "absurd exponent"},
      {"-12.5e99999999999999999999", "Invalid JSON at line 1, column 1: the number is too large (1e400 or more)",
       "exponent beyond any integer type"},
  };
  for (const auto& c : cases) {
    JsonReadResult r = read_json_value(c.text);
    EXPECT_FALSE(r.value.has_value()) << c.why;
    EXPECT_EQ(r.error, c.error) << c.why;
    EXPECT_FALSE(read_json_document(c.text).value.has_value()) << c.why;
  }
}

TEST(JsonReaderTest, AcceptsLargeAndTinyNumbersWithinTheBound) {
  // This lies just under the bound of 1e400 and is whole, so it is written as 999 and 397 zeros,
  // 400 digits in all.
  EXPECT_EQ(write_json(read_ok("9.99e399")), "999" + string(397, '0'));
  // The bound is on large numbers; one with a huge negative exponent is read and then written as
  // the double zero.
  EXPECT_EQ(write_json(read_ok("1e-99999999999")), "0.0");
  // This is 10^350 plus a half. Rounding it to a double would give infinity, which JSON cannot
  // express, so the digits are kept: 1, then 350 zeros, then 5.
  string huge_fraction = "1" + string(350, '0') + ".5";
  EXPECT_EQ(write_json(read_ok(huge_fraction)), "1." + string(349, '0') + "05e350")
      << "a fraction beyond the double range keeps its exact value, still valid JSON";
  EXPECT_EQ(write_json(read_ok("0e99999999999")), "0") << "zero with any exponent is zero";
}

TEST(JsonReaderTest, DocumentReaderWantsAnObjectOrAnArray) {
  EXPECT_TRUE(read_json_document(" [1] ").value.has_value());
  EXPECT_TRUE(read_json_document("{}").value.has_value());
  struct Case {
    const char* text;
    const char* kind;
  };
  Case cases[] = {{"5", "a number"}, {"\"x\"", "a string"}, {"null", "null"}, {"true", "a Boolean"}};
  for (const auto& c : cases) {
    JsonReadResult r = read_json_document(c.text);
    EXPECT_FALSE(r.value.has_value()) << c.text;
    EXPECT_EQ(r.error, string("Invalid JSON: the text must hold an object or an array, not ") + c.kind);
    EXPECT_TRUE(read_json_value(c.text).value.has_value()) << "the other reader takes a bare " << c.kind;
  }
}

TEST(JsonReaderTest, NestingIsBounded) {
  string ok = string(512, '[') + string(512, ']');
  EXPECT_TRUE(read_json_value(ok).value.has_value());
  string too_deep = string(513, '[') + string(513, ']');
  // The 513th bracket, in column 513, opens the level that is one too many.
  EXPECT_EQ(read_json_value(too_deep).error,
            "Invalid JSON at line 1, column 513: arrays and objects nested deeper than 512 levels");
  // The limit stops the reader at level 513, so its depth does not grow with the length of the
  // text.
  string hostile(1000000, '[');
  EXPECT_FALSE(read_json_value(hostile).value.has_value()) << "no stack overflow";
  string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(read_json_value(objects).value.has_value());
}

TEST(JsonReaderTest, RoundTripsThroughTheWriter) {
  JsonValue v(JsonValue::Object{
      {"s", JsonValue("\x01\xFF\"")},
      {"n", JsonValue(JsonValue::Array{JsonValue(-3), JsonValue(*json_number_from_double(0.05)), JsonValue()})},
      {"o", JsonValue(JsonValue::Object{})},
  });
  string text = write_json(v);
  EXPECT_EQ(text, "{\"s\":\"\\u0001\xFF\\\"\",\"n\":[-3,5.0e-2,null],\"o\":{}}");
  JsonValue back = read_ok(text);
  EXPECT_EQ(back.find("s")->as_string(), "\x01\xFF\"");
  // The first writing brought the double nearest 0.05 down to 5.0e-2. Read back, that is the
  // decimal 0.05 itself, not the exact value of the double, so the two values differ and the texts
  // are compared.
  EXPECT_EQ(write_json(back), text);
}

}  // namespace
}  // namespace lanternhop
