// The page handler: the data-file trigger, the load, the route choice with its pwd
// guard, and the run of the chosen action or of browser-request.lua.
#include "proxy/browser_request_handler.h"

#include <utility>
#include <variant>

#include "foundation/labelled_thread.h"
#include "foundation/log_value_cut.h"
#include "foundation/timing_log.h"
#include "game/api_access.h"
#include "game/state_storage.h"
#include "proxy/ascension_log_list.h"
#include "proxy/datafile_update.h"
#include "proxy/file_server.h"
#include "proxy/page_processor.h"
#include "proxy/request_parameters.h"
#include "proxy/responses.h"
#include "scripting/datafile_script.h"
#include "scripting/logparse_script.h"
#include "scripting/script_runs.h"

namespace lanternhop {
namespace {

using ReplyAction = std::function<HttpResponse()>;
// No action: the request takes the default road to browser-request.lua.
using RouteChoice = std::optional<ReplyAction>;

// One browser request as the handler sees it once its context is loaded. The form
// is the handler's own: the road that ends the request may take it.
struct HandledRequest {
  const Uri& uri;
  std::optional<FormParams>& formParams;
  const RefType& incoming;
  const RefType& loaded;
  const BrowserRequestCollaborators& collaborators;
};

// Only the page worker runs this, so no two requests race for the same start.
void start_datafile_update_when_due(const RefType& ref, const std::function<void()>& updateDataFiles) {
  const Time now = refClock(ref).now();
  bool due = ref.globalRefs.lastDataFileUpdate.modify([&](Time& last) {
    if (now - last <= kDataFileRefreshInterval) return false;
    last = now;
    return true;
  });
  if (due)
    fork_labelled("proxy:updatedatafiles", [updateDataFiles] {
      if (updateDataFiles) updateDataFiles();
    });
}

// The guarded choice when the request's first `pwd` is the session's own; the
// status wait raises the session's failed login before any pwd is compared.
RouteChoice requirePwd(const HandledRequest& request, RouteChoice choice) {
  std::string sessionPwd = get_api_info(request.loaded).apiPwd();
  std::optional<std::string> pwd = request_parameter(request.uri, request.formParams, "pwd");
  if (pwd && !pwd->empty() && *pwd == sessionPwd) return choice;
  return ReplyAction([] { return html_response_with_help("Invalid pwd field"); });
}

HttpResponse clear_lua_script_cache(const RefType& loaded) {
  clear_lua_instances(loaded);
  refLuaScriptingBlocked(loaded).set(false);
  return html_response("Cleared Lua script cache.");
}

HttpResponse ascension_logs(const HandledRequest& request) {
  std::optional<std::string> which = request_parameter(request.uri, request.formParams, "which");
  std::string pwd = request_parameter(request.uri, request.formParams, "pwd").value_or("");
  return html_response(ascension_log_list_page(which, pwd, request.collaborators.runParselog,
                                               request.loaded.globalRefs.foldInPageLoadDatabase));
}

// The program's own paths in the order they are tested; every comparison is exact.
RouteChoice choose_route(const HandledRequest& request) {
  const std::string& path = request.uri.path;
  if (path == "/custom-clear-lua-script-cache")
    return requirePwd(request, [&] { return clear_lua_script_cache(request.loaded); });
  if (path == "/custom-logs") return requirePwd(request, [&] { return ascension_logs(request); });
  if (path == "/lanternhop-automation-script") return requirePwd(request, std::nullopt);
  if (path == "/lanternhop-fileserver")
    return requirePwd(request, [&] { return file_server_response(request.uri, request.formParams); });
  if (path == "/lanternhop-script") return requirePwd(request, std::nullopt);
  if (path == "/login.php" && request.formParams)
    return ReplyAction([&] {
      return intercept_login(request.uri, *request.formParams, request.incoming, request.loaded,
                             request.collaborators.compressLogs);
    });
  return std::nullopt;
}

HttpResponse default_road(const HandledRequest& request, const std::string& uriText) {
  // The game ends the session at logout; what the scripts changed is stored first.
  if (request.uri.path == "/logout.php" && can_read_state(request.loaded)) store_settings(request.loaded);
  const std::string method = request.formParams ? "POST" : "GET";
  ScriptOutcome<ScriptReply> outcome = log_timing(request.loaded, "browser request: " + uriText, [&] {
    return run_browser_request_script(request.loaded, request.uri,
                                      request_parameters(request.uri, std::move(request.formParams)), method);
  });
  if (ScriptReply* reply = std::get_if<ScriptReply>(&outcome))
    return custom_response(std::move(reply->body),
                           {{"Content-Type", std::move(reply->contentType)}, {"Cache-Control", "no-cache"}});
  return html_response_with_help(std::get<FailurePair>(outcome).message);
}

HttpResponse handle_browser_request(const Uri& uri, std::optional<FormParams>& formParams, const RefType& ref,
                                    const BrowserRequestCollaborators& collaborators) {
  const std::string uriText = logged_uri_text(uri);
  start_datafile_update_when_due(ref, collaborators.updateDataFiles);
  const RefType loaded = log_timing(ref, "make ref for: " + uriText, [&] { return loadstate(ref); });
  const HandledRequest request{uri, formParams, ref, loaded, collaborators};
  RouteChoice choice = choose_route(request);
  return log_timing(loaded, "run handler for: " + uriText,
                    [&] { return choice ? (*choice)() : default_road(request, uriText); });
}

}  // namespace

BrowserRequestCollaborators production_browser_request_collaborators() {
  return BrowserRequestCollaborators{[] { update_datafiles_now(run_update_datafiles_script); }, run_parselog_script,
                                     compress_logs_after_login};
}

RequestHandler browser_request_handler(BrowserRequestCollaborators collaborators) {
  return [collaborators = std::move(collaborators)](const Uri& uri, std::optional<FormParams> formParams,
                                                    const RefType& ref) {
    return handle_browser_request(uri, formParams, ref, collaborators);
  };
}

HttpResponse handleBrowserRequest(const Uri& uri, std::optional<FormParams> formParams, const RefType& ref) {
  static const BrowserRequestCollaborators production = production_browser_request_collaborators();
  return handle_browser_request(uri, formParams, ref, production);
}

}  // namespace lanternhop
