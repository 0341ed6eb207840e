// The benchmarks' game-like page.
#include "support/game_like_page.h"

namespace lanternhop::testing {

std::string game_like_page(std::size_t bytes) {
  std::string page =
      "<html><head><title>Seaside Town</title><link rel=stylesheet href=\"/styles.css\"></head>"
      "<body><center><table width=95%><tr><td><b>Seaside Town</b></td></tr>";
  for (int row = 0; page.size() + 64 < bytes; ++row)
    page += "<tr><td><a href=\"adventure.php?snarfblat=" + std::to_string(row) +
            "\">The Spooky Forest</a></td><td>You wander the Seaside Town and find " + std::to_string(row % 97) +
            " meat.</td></tr>\n";
  page += "</table></center></body></html>";
  page.resize(bytes, ' ');
  return page;
}

}  // namespace lanternhop::testing
