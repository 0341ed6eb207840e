/*
 * Checks how members of the game's status object become text and integers. A helper wraps the
 * members in a complete JSON document, parse_api_status takes the parsed value, and the getters of
 * ApiInfo do the conversion. Errors belong to the getters, so a bad member does no harm until it
 * is read; a second helper captures the message of such an error.
 */
#include "game/api_info.h"

#include <gtest/gtest.h>

#include "foundation/json_reader.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

// If the members do not form valid JSON, the failure is recorded and a default value is returned,
// so the test goes on without reading an empty optional.
JsonValue status_with(const std::string& members) {
  JsonReadResult read = read_json_value("{\"status\":{" + members + "},\"inventory\":{}}");
  EXPECT_TRUE(read.value) << read.error;
  return read.value.value_or(JsonValue());
}

// Gives the message of the error that `read` raises. If nothing is thrown it records a failure and
// returns "", and exceptions of other types pass through to the test framework.
std::string internal_error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.which(), LanternhopException::Case::InternalError) << e.text();
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(ApiInfoTest, ReadsTheGamesStringlyTypedStatus) {
  ApiInfo info = parse_api_status(status_with(
      R"("playerid":"1234567","name":"Testchar","ascensions":"0","daysthisrun":"3","turnsplayed":"1234","pwd":"abc")"));
  EXPECT_EQ(info.apiName(), "Testchar");
  EXPECT_EQ(info.apiPlayerId(), 1234567);
  EXPECT_EQ(info.apiAscension(), 1) << "no ascension completed: the first one";
  EXPECT_EQ(info.apiDaysThisRun(), 3);
  EXPECT_EQ(info.apiTurnsPlayed(), 1234);
  EXPECT_EQ(info.apiPwd(), "abc");
}

TEST(ApiInfoTest, NumbersRoundHalfToEvenAndStringsReadAsIntegers) {
  struct Case {
    const char* json;
    std::int64_t turns;
    const char* why;
  };
  // Adding one half and rounding down would turn 10.5 into 11; the tie rule gives 10, and 12 for
  // 11.5.
  const Case cases[] = {
      {"10.5", 10, "a tie goes to the even neighbour"},
      {"11.5", 12, "a tie goes to the even neighbour, upwards"},
      {"-2.5", -2, "negative ties too"},
      {"10.51", 11, "not a tie"},
      {"1e3", 1000, "exponent form of a whole number"},
      {"\"42\"", 42, "a string of digits"},
      {"\"-7\"", -7, "a negative string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_api_status(status_with(std::string("\"turnsplayed\":") + c.json)).apiTurnsPlayed(), c.turns)
        << c.why << ": " << c.json;
}

TEST(ApiInfoTest, AFieldFailsOnlyWhenItIsRead) {
  // The good member sits beside a number in place of text, digits followed by a letter, and a
  // boolean. The member daysthisrun is absent, which gives the same kind of message as a malformed
  // one.
  ApiInfo info = parse_api_status(status_with(R"("name":17,"playerid":"12x","turnsplayed":true,"pwd":"p")"));
  EXPECT_EQ(info.apiPwd(), "p") << "the malformed members do not spoil the good one";
  EXPECT_EQ(internal_error_of([&] { info.apiName(); }), "Error parsing API text name");
  EXPECT_EQ(internal_error_of([&] { info.apiTurnsPlayed(); }), "Error parsing API number turnsplayed");
  EXPECT_EQ(internal_error_of([&] { info.apiDaysThisRun(); }), "Error parsing API number daysthisrun");
  EXPECT_EQ(internal_error_of([&] { info.apiPlayerId(); }), "Error parsing API number playerid");
}

TEST(ApiInfoTest, WithoutAStatusObjectEveryFieldFails) {
  // The status is an array here, yet parsing returns normally and the error waits for the getters.
  ApiInfo info = parse_api_status(JsonValue(JsonValue::Object{{"status", JsonValue(JsonValue::Array{})}}));
  EXPECT_FALSE(internal_error_of([&] { info.apiName(); }).empty());
  EXPECT_FALSE(internal_error_of([&] { info.apiAscension(); }).empty());
}

TEST(ApiInfoTest, TheFirstOfARepeatedMemberCounts) {
  // If later duplicates replaced earlier ones, this would read "Second".
  EXPECT_EQ(parse_api_status(status_with(R"("name":"First","name":"Second")")).apiName(), "First");
}

}  // namespace
}  // namespace lanternhop
