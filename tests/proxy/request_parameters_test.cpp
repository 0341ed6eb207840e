/*
 * Runs a table of requests through request_parameter, asks for "pwd" every time, and compares the
 * optional that comes back. Order is part of what is tested, since a name may occur twice in the
 * query, twice in the form, or in both.
 */
#include "proxy/request_parameters.h"

#include <gtest/gtest.h>

namespace lanternhop {
namespace {

TEST(RequestParametersTest, FirstExactNameWinsQueryBeforeForm) {
  struct Case {
    std::string target;
    std::optional<FormParams> form;
    // std::nullopt means the name was not found, while "" means it was found with an empty value.
    std::optional<std::string> value;
    const char* why;
  } cases[] = {
      {"/p?pwd=q", FormParams{{"pwd", "f"}}, "q", "the query wins over the form"},
      {"/p?x=1", FormParams{{"pwd", "f"}, {"pwd", "g"}}, "f", "form only: its first pair"},
      {"/p?pwd=a&pwd=b", std::nullopt, "a", "the first of two in the query"},
      {"/p?pwd=", FormParams{{"pwd", "f"}}, "", "an empty query value still wins"},
      {"/p?pwd", std::nullopt, "", "a name without \"=\" has the empty value"},
      {"/p?PWD=a&pwd%20=b", FormParams{{"Pwd", "c"}}, std::nullopt, "names are exact and case-sensitive"},
      {"/p?pw%64=a+b%2F", std::nullopt, "a b/", "name and value are form-decoded"},
      {"/p", std::nullopt, std::nullopt, "no query and no form"},
      {"/p", FormParams{}, std::nullopt, "an empty form"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_parameter(parse_uri_ref(c.target), c.form, "pwd"), c.value) << c.why;
}

}  // namespace
}  // namespace lanternhop
