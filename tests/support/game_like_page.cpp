// The benchmarks' game-like page.
#include "support/game_like_page.h"

#include <cstdio>

namespace lanternhop::testing {

std::string game_like_page(std::size_t bytes) {
  std::string page =
      "<html><head><title>Seaside Town</title><link rel=stylesheet href=\"/styles.css\"></head>"
      "<body><center><table width=95%><tr><td><b>Seaside Town</b></td></tr>";
  // A row is longer than the 64 bytes kept free here, so the last one can pass `bytes`; the resize
  // below both pads and cuts, which keeps the size exact.
  for (int row = 0; page.size() + 64 < bytes; ++row)
    page += "<tr><td><a href=\"adventure.php?snarfblat=" + std::to_string(row) +
            "\">The Spooky Forest</a></td><td>You wander the Seaside Town and find " + std::to_string(row % 97) +
            " meat.</td></tr>\n";
  page += "</table></center></body></html>";
  page.resize(bytes, ' ');
  return page;
}

std::string page_of_pwds(int first, int count, std::vector<std::string>& pwds) {
  std::string page = "<html><body>";
  for (int i = first; i < first + count; ++i) {
    char pwd[33];
    // Number 1 gives "a0000001", "000000b1" and the fixed 16 digits: 32 characters, and the 33rd
    // byte of `pwd` holds the terminator. The first eight digits differ for each number.
    std::snprintf(pwd, sizeof pwd, "%08x%08xc2c2c2c2d3d3d3d3", 0xa0000000u + i, 0xb1u * i);
    pwds.push_back(pwd);
    page += std::string("<a href=\"inv_use.php?pwd=") + pwd + "&which=1\">use</a>\n";
  }
  return page + "</body></html>";
}

}  // namespace lanternhop::testing
