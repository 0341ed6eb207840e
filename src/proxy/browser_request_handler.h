// The page handler: what the page worker runs for every browser page request. It
// starts the data-file refresh when the last one began more than 600 s ago, loads
// the request's status and script state, answers the program's pwd-guarded paths
// and the login form, and hands every other request to browser-request.lua.
// Relies on the page road, the script runs, the login interception, the file
// server, the log list page and the data-file update.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "game/http_message.h"
#include "proxy/log_upload.h"
#include "proxy/login_interception.h"
#include "proxy/server_main.h"

namespace lanternhop {

// A refresh starts when strictly more than this has passed since the last start.
inline constexpr std::chrono::seconds kDataFileRefreshInterval{600};

// The work the handler starts or calls that does not belong to one request.
struct BrowserRequestCollaborators {
  // The data-file update, run on "proxy:updatedatafiles".
  std::function<void()> updateDataFiles;
  // The log-parse run behind /custom-logs.
  ParselogRunFn runParselog;
  // Started on "proxy:compresslogs" after a login.
  CompressLogsFn compressLogs;
};

// update_datafiles_now with the data-file conversion run, run_parselog_script and
// compress_logs_after_login.
BrowserRequestCollaborators production_browser_request_collaborators();

// The page handler for run_server with these collaborators. Raises what the
// handled request raises (a guarded path of a logged-out session, a failed script
// run, a failed login request); the server answers those with its 500 page.
RequestHandler browser_request_handler(BrowserRequestCollaborators collaborators);

// The page handler with the production collaborators.
HttpResponse handleBrowserRequest(const Uri& uri, std::optional<FormParams> formParams, const RefType& ref);

}  // namespace lanternhop
