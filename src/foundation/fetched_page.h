// A game answer as page fetches and one-shot game requests return it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/uri.h"

namespace lanternhop {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Form parameters as name/value texts, in order.
using FormParams = std::vector<std::pair<std::string, std::string>>;

struct FetchedPage {
  std::string pageBody;
  Uri pageUri;
  HeaderPairs pageHeaders;
  int pageStatus = 0;
};

}  // namespace lanternhop
