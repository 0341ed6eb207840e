// The static files that scripts link into game pages, served from the folder
// fileserver/ beside the program under the path "/lanternhop-fileserver".
#pragma once

#include <optional>
#include <string>

#include "foundation/fetched_page.h"
#include "foundation/uri.h"
#include "game/http_message.h"

namespace lanternhop {

// The reply for the file named by the request parameter `filename`: when the whole
// name matches "[a-z]+/[A-Za-z_]+\.?[A-Za-z_]*" and `folder` + name is a regular
// file (a symbolic link counts as its target), 200 with the file's bytes,
// Content-Type by the name's case-sensitive extension (css, html, js, else
// text/plain) and Cache-Control "max-age=3600"; otherwise the "Invalid request."
// page. `folder` ends with "/". A file that cannot be read raises its error.
HttpResponse file_server_response(const Uri& uri, const std::optional<FormParams>& formParams,
                                  const std::string& folder = "fileserver/");

}  // namespace lanternhop
