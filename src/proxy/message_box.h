// The coloured message box that error pages put into a game page: inside the
// game's main layout table when the page has the game's usual frame, otherwise at
// the very top. Texts are bytes, one character per byte.
#pragma once

#include <string>

namespace lanternhop {

// The page with a box holding `message` (unescaped, in a <pre>, so its line breaks
// show) in the given colour. When the page has the game's frame, the box and a
// "<br>" stand just before the last "<div style='overflow: auto'><center><table"
// that is not the page's first byte and is followed, at least one byte after it,
// by "</body></html>"; otherwise a bare box comes before the whole page. Every byte
// of the page, zero bytes included, is kept.
std::string insert_page_message_box(const std::string& colour, const std::string& message, const std::string& page);

// insert_page_message_box in "red".
std::string insert_page_error_box(const std::string& message, const std::string& page);

}  // namespace lanternhop
