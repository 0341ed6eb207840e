// The request-script runner and its four entry points.
#include "scripting/script_runs.h"

#include <mutex>

#include "foundation/console_log.h"
#include "foundation/text_form.h"
#include "foundation/timing_log.h"
#include "scripting/instance_setup.h"
#include "scripting/lua_function.h"
#include "scripting/lua_instance_cache.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {
namespace {

LuaResults read_results(LuaState state) {
  int top = lua::gettop(state);
  LuaResults results;
  for (int slot = 2; slot <= top; ++slot) {
    if (lua::isstring(state, slot))
      results.emplace_back(tobytestring(state, slot));
    else
      results.emplace_back(std::nullopt);
  }
  if (top > 1) lua::pop(state, top - 1);
  return results;
}

FailurePair report_failed_request_call(LuaState state, const std::string& name) {
  int top = lua::gettop(state);
  log_plain("lua-call error!");
  log_plain("lua-call error, top = " + std::to_string(top));
  std::string message = tostring(state, -1);
  log_plain("lua-call error: " + message);
  ensure_stack_space(state, 1);
  lua::getglobal(state, kDebugTracebackGlobal);
  std::string traceback = tostring(state, 3);
  log_plain("call-traceback: " + traceback);
  lua::pop(state, lua::gettop(state) - 1);
  return {"error running code (" + name + "):\n" + message, traceback};
}

// The kind's failure pair for results of the wrong number or kind.
FailurePair wrong_results(const std::string& what, const LuaResults& results) {
  return {what + " call error, return values = " + results_list_text(results), ""};
}

// The three results of a chat or browser-request script, when it gave exactly three strings.
ScriptOutcome<ScriptReply> script_reply(const ScriptOutcome<LuaResults>& outcome, const std::string& what) {
  if (auto* failure = std::get_if<FailurePair>(&outcome)) return *failure;
  const LuaResults& results = std::get<LuaResults>(outcome);
  if (results.size() != 3 || !results[0] || !results[1] || !results[2]) return wrong_results(what, results);
  return ScriptReply{*results[0], *results[1], *results[2]};
}

// The request's path and query fields under the two names.
std::vector<std::pair<std::string, std::string>> path_and_query(const Uri& uri, const std::string& path_field,
                                                                const std::string& query_field) {
  return {{path_field, uri.path}, {query_field, uri.query}};
}

}  // namespace

void push_request_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                        const std::string& text, const FormParams& params) {
  push_string_table(state, named);
  ensure_stack_space(state, 2);
  lua::pushtext(state, "text");
  lua::pushbytes(state, text);
  lua::settable(state, -3);
  lua::pushtext(state, "raw_input_params");
  lua::pushtext(state, show_pairs_list(params));
  lua::settable(state, -3);
}

ScriptOutcome<LuaResults> call_stored_lua_function(const RefType& ref, LuaState state, const RequestTableBuilder& build,
                                                   const std::string& name) {
  log_timing(ref, "prepare for lua code", [&] {
    int top = lua::gettop(state);
    if (top > 1) {
      log_plain("ERROR: Lua top is " + std::to_string(top));
      lua::pop(state, top - 1);
    }
    ensure_stack_space(state, 1);
    lua::getglobal(state, kStoredFunctionGlobal);
    build(state);
  });
  int status = log_timing(ref, "run lua code: " + name, [state] { return lua::pcall(state, 1, lua::MULTRET, 1); });
  return log_timing(ref, "retrieving results", [&]() -> ScriptOutcome<LuaResults> {
    if (status == 0) return read_results(state);
    return report_failed_request_call(state, name);
  });
}

ScriptOutcome<LuaResults> run_lua_script_file(ScriptRequestKind kind, const std::string& path, const RefType& ref,
                                              const RequestTableBuilder& build) {
  ScriptOutcome<std::shared_ptr<LuaInstance>> found = get_lua_instance(kind, path, ref);
  if (auto* failure = std::get_if<FailurePair>(&found)) return *failure;
  // Declared after the instance, so released before the instance may go.
  std::shared_ptr<LuaInstance> instance = std::get<std::shared_ptr<LuaInstance>>(std::move(found));
  std::lock_guard lock(instance->lock());
  return call_stored_lua_function(ref, instance->state(), build, path);
}

ScriptOutcome<std::string> run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                                   const std::string& page, const FormParams& params) {
  ScriptOutcome<LuaResults> outcome =
      run_lua_script_file(ScriptRequestKind::PROCESS, kProcessPageScript, ref, [&](LuaState state) {
        push_request_table(state,
                           {{"path", retrieved.path},
                            {"query", retrieved.query},
                            {"requestpath", requested.path},
                            {"requestquery", requested.query}},
                           page, params);
      });
  if (auto* failure = std::get_if<FailurePair>(&outcome)) return *failure;
  const LuaResults& results = std::get<LuaResults>(outcome);
  if (results.size() != 1 || !results[0]) return wrong_results("Lua process", results);
  return *results[0];
}

ScriptOutcome<ScriptReply> run_chat_request_script(const RefType& ref, const Uri& uri, const FormParams& params) {
  return script_reply(
      run_lua_script_file(ScriptRequestKind::CHAT, kChatRequestScript, ref,
                          [&](LuaState state) {
                            push_request_table(state, path_and_query(uri, "request_path", "request_query"), "", params);
                          }),
      "Lua chat request");
}

ScriptOutcome<ScriptReply> run_browser_request_script(const RefType& ref, const Uri& uri, const FormParams& params,
                                                      const std::string& method) {
  return script_reply(run_lua_script_file(ScriptRequestKind::BROWSERREQUEST, kBrowserRequestScript, ref,
                                          [&](LuaState state) {
                                            auto named = path_and_query(uri, "request_path", "request_query");
                                            named.emplace_back("request_type", method);
                                            push_request_table(state, named, "", params);
                                          }),
                      "Lua browser request");
}

void run_bot_script(const RefType& ref, const std::string& path) {
  run_lua_script_file(ScriptRequestKind::BOTSCRIPT, path, ref,
                      [](LuaState state) { push_request_table(state, {}, "", {}); });
}

}  // namespace lanternhop
