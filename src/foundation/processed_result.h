// What the page and chat processors hand back for one request that a script
// started: the processed page, or the error page of a request that failed. Both
// processors (proxy) and the scripts' page loads (scripting) use this one type.
#pragma once

#include <string>
#include <utility>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"

namespace lanternhop {

struct ProcessedResult {
  enum class Kind { Processed, Failed };
  Kind kind = Kind::Processed;
  // The processed page, or for a failure the error page to show instead.
  std::string page;
  // The final URI of the page, or for a failure the URI the error belongs to.
  Uri uri;
  HeaderPairs headers;
  int status = 0;

  static ProcessedResult processed(std::string page, Uri uri, HeaderPairs headers, int status) {
    return {Kind::Processed, std::move(page), std::move(uri), std::move(headers), status};
  }
  static ProcessedResult failed(std::string page, Uri uri, HeaderPairs headers, int status) {
    return {Kind::Failed, std::move(page), std::move(uri), std::move(headers), status};
  }
  bool ok() const { return kind == Kind::Processed; }
};

}  // namespace lanternhop
