// A page as the game's pages are made, for benchmarks that run the program over many
// pages, and the process-page script they run over it; a page full of pwd values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lanternhop::testing {

// Exactly `bytes` bytes (padded with blanks) of tables of links and text, titled
// "Seaside Town", with "Seaside" in every row.
std::string game_like_page(std::size_t bytes);

// A page of `count` links, each with a pwd of its own (as chat text can show them):
// the 32 hex digits of pwd number `first` and on, each appended to `pwds`.
std::string page_of_pwds(int first, int count, std::vector<std::string>& pwds);

// A process-page.lua whose one gsub over the page turns every "Seaside" into "Lakeside".
inline constexpr const char* kOneGsubProcessPage =
    "return function(request) return (request.text:gsub(\"Seaside\", \"Lakeside\")) end";

}  // namespace lanternhop::testing
