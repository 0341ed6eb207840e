// The request-script runner and its four entry points.
#include "scripting/script_runs.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/console_log.h"
#include "foundation/heap_memory.h"
#include "foundation/text_form.h"
#include "foundation/timing_log.h"
#include "scripting/instance_setup.h"
#include "scripting/lua_function.h"
#include "scripting/lua_instance_cache.h"
#include "scripting/traceback_handler.h"

namespace lanternhop {
namespace {

// The program's steps of one call run inside a protected call of their own, in
// a frame whose slot 1 holds the call record. The handler is pushed above it, so
// the request function's results or error value start right after the handler.
constexpr int kStepsHandler = 2;

// A call that leaves this much more in its state than it found there (a huge form or
// page), or after which the state's values hold this much of the program's memory
// outside the heap, has the state's garbage collected at once: the session's next
// call, which would collect it, may be long in coming or never come.
constexpr std::size_t kCollectAfterBytes = 2 * lua::kCollectionFloorBytes;

// What program functions noted during the script call that runs on this thread.
thread_local std::size_t t_heldOutsideHeap = 0;

// A stack top inside the steps' frame as the state's own stack counts it, where
// the handler is at 1.
int top_from_handler(LuaState state) { return lua::gettop(state) - (kStepsHandler - 1); }

LuaResults read_results(LuaState state) {
  int top = lua::gettop(state);
  LuaResults results;
  for (int slot = kStepsHandler + 1; slot <= top; ++slot) {
    if (lua::isstring(state, slot))
      results.emplace_back(tobytestring(state, slot));
    else
      results.emplace_back(std::nullopt);
  }
  return results;
}

FailurePair report_failed_request_call(LuaState state, const std::string& name, int status) {
  log_plain("lua-call error!");
  log_plain("lua-call error, top = " + std::to_string(top_from_handler(state)));
  std::string message = failed_call_message(state, status);
  log_plain("lua-call error: " + message);
  if (!handler_ran(status)) return {"error running code (" + name + "):\n" + message, ""};
  ensure_stack_space(state, 1);
  lua::getglobal(state, kDebugTracebackGlobal);
  std::string traceback = error_value_text(state, -1);
  log_plain("call-traceback: " + traceback);
  return {"error running code (" + name + "):\n" + message, traceback};
}

// What one call's steps need, and what they hand back across the protected call.
struct RequestCall {
  const RefType& ref;
  const RequestTableBuilder& build;
  const std::string& name;
  std::optional<ScriptOutcome<LuaResults>> outcome;
  // A program error of the steps, raised again once the protected call is over.
  std::exception_ptr raised;
};

ScriptOutcome<LuaResults> request_call_steps(LuaState state, const RequestCall& call) {
  log_timing(call.ref, "prepare for lua code", [&] {
    ensure_stack_space(state, 3);
    push_traceback_handler(state);
    lua::getglobal(state, kStoredFunctionGlobal);
    call.build(state);
  });
  int status = log_timing(call.ref, "run lua code: " + call.name,
                          [state] { return lua::pcall(state, 1, lua::MULTRET, kStepsHandler); });
  return log_timing(call.ref, "retrieving results", [&]() -> ScriptOutcome<LuaResults> {
    if (status == 0) return read_results(state);
    return report_failed_request_call(state, call.name, status);
  });
}

// Called by Lua: a Lua error passes on to the protected call, while a program
// error must not cross Lua's frames and is handed over in the record.
int run_request_call_steps(LuaState state) {
  auto* call = static_cast<RequestCall*>(lua::touserdata(state, 1));
  try {
    call->outcome = request_call_steps(state, *call);
  } catch (const std::exception&) {
    call->raised = std::current_exception();
  }
  return 0;
}

// The run's failure when a Lua error ended the steps themselves (a script's
// metamethod or finalizer that they ran): its value lies above the handler.
FailurePair report_failed_steps(LuaState state, const std::string& name, int status) {
  std::string message = failed_call_message(state, status);
  log_plain("lua-call error!");
  log_plain("lua-call error, top = " + std::to_string(lua::gettop(state)));
  log_plain("lua-call error: " + message);
  lua::pop(state, lua::gettop(state) - 1);
  return {"error running code (" + name + "):\n" + message, ""};
}

// Each collection also halves Lua's buffer for joining strings, which a call that
// joined large ones leaves as large: collecting goes on while it gives back much.
int collect_garbage_steps(LuaState state) {
  constexpr std::size_t kWorthAnotherBytes = 1u << 20;
  for (int round = 0; round < 32; ++round) {
    const std::size_t before = lua::memory_in_use(state);
    lua::collect_garbage(state);
    const std::size_t after = lua::memory_in_use(state);
    if (after >= before || before - after < kWorthAnotherBytes) break;
  }
  return 0;
}

// A finalizer's error, which no script can still be told of, is printed and dropped.
void collect_in_protected_call(LuaState state) {
  if (lua::cpcall(state, &collect_garbage_steps, nullptr) == 0) return;
  std::string message = error_value_text(state, -1);
  lua::pop(state, 1);
  log_warning("Lua error while collecting garbage: " + message);
}

void collect_after_large_call(LuaInstance& instance, std::size_t heldBefore, std::size_t notedOutside) {
  LuaState state = instance.state();
  const std::size_t held = lua::memory_in_use(state);
  const std::size_t grown = held > heldBefore ? held - heldBefore : 0;
  std::size_t& outside = instance.held_outside_heap();
  outside += notedOutside;
  if (grown + outside < kCollectAfterBytes) return;
  outside = 0;
  collect_in_protected_call(state);
  // Returning pages walks the whole heap, far dearer than this collection: worth it
  // after one large call, while what many pages leave is taken again by the next.
  if (grown >= kCollectAfterBytes) return_free_memory();
}

// The request table with raw_input_params given as its text, which is plain ASCII:
// its bytes are already its UTF-8 form.
void push_table_with_params_text(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                                 const std::string& text, const std::string& paramsText) {
  push_string_table(state, named);
  ensure_stack_space(state, 2);
  lua::pushtext(state, "text");
  lua::pushbytes(state, text);
  lua::settable(state, -3);
  lua::pushtext(state, "raw_input_params");
  lua::pushbytes(state, paramsText);
  lua::settable(state, -3);
}

// The kind's failure pair for results of the wrong number or kind.
FailurePair wrong_results(const std::string& what, const LuaResults& results) {
  return {what + " call error, return values = " + results_list_text(results), ""};
}

// The three results of a chat or browser-request script, when it gave exactly three strings.
ScriptOutcome<ScriptReply> script_reply(ScriptOutcome<LuaResults> outcome, const std::string& what) {
  if (auto* failure = std::get_if<FailurePair>(&outcome)) return std::move(*failure);
  LuaResults& results = std::get<LuaResults>(outcome);
  if (results.size() != 3 || !results[0] || !results[1] || !results[2]) return wrong_results(what, results);
  return ScriptReply{std::move(*results[0]), std::move(*results[1]), std::move(*results[2])};
}

// The request's path and query fields under the two names.
std::vector<std::pair<std::string, std::string>> path_and_query(const Uri& uri, const std::string& path_field,
                                                                const std::string& query_field) {
  return {{path_field, uri.path}, {query_field, uri.query}};
}

}  // namespace

void note_held_outside_heap(std::size_t bytes) { t_heldOutsideHeap += bytes; }

void push_request_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                        const std::string& text, const FormParams& params) {
  push_table_with_params_text(state, named, text, show_pairs_list(params));
}

void push_request_table(LuaState state, const std::vector<std::pair<std::string, std::string>>& named,
                        const std::string& text, FormParams&& params) {
  // A form may be as large as a request: the list goes before its text reaches Lua.
  std::string paramsText = show_pairs_list(params);
  FormParams().swap(params);
  push_table_with_params_text(state, named, text, paramsText);
}

ScriptOutcome<LuaResults> call_stored_lua_function(const RefType& ref, LuaState state, const RequestTableBuilder& build,
                                                   const std::string& name) {
  int top = lua::gettop(state);
  if (top > 1) {
    log_plain("ERROR: Lua top is " + std::to_string(top));
    lua::pop(state, top - 1);
  }
  // Outside a protected call an error would leave the state without its handler
  // (a panic resets the stack), so every step that can meet one runs inside.
  RequestCall call{ref, build, name, std::nullopt, nullptr};
  int status = lua::cpcall(state, &run_request_call_steps, &call);
  if (call.raised) std::rethrow_exception(call.raised);
  if (status != 0) return report_failed_steps(state, name, status);
  return std::move(*call.outcome);
}

ScriptOutcome<LuaResults> run_lua_script_file(ScriptRequestKind kind, const std::string& path, const RefType& ref,
                                              const RequestTableBuilder& build) {
  for (;;) {
    ScriptOutcome<std::shared_ptr<LuaInstance>> found = get_lua_instance(kind, path, ref);
    if (auto* failure = std::get_if<FailurePair>(&found)) return *failure;
    // Declared after the instance, so released before the instance may go.
    std::shared_ptr<LuaInstance> instance = std::get<std::shared_ptr<LuaInstance>>(std::move(found));
    std::lock_guard lock(instance->lock());
    // A call ahead of this one exhausted the state, which the map no longer holds.
    if (instance->retired()) continue;
    // A call nested in a program function on this thread counts for its own state.
    struct NotedOutside {
      std::size_t outer = std::exchange(t_heldOutsideHeap, 0);
      ~NotedOutside() { t_heldOutsideHeap = outer; }
    } noted;
    const std::size_t heldBefore = lua::memory_in_use(instance->state());
    ScriptOutcome<LuaResults> outcome = call_stored_lua_function(ref, instance->state(), build, path);
    // A state at its allowance would likely fail again, with whatever filled it
    // still held; a new one starts empty.
    if (lua::allowance_exhausted(instance->state())) {
      instance->retire();
      drop_lua_instance(kind, path, ref, instance);
    } else {
      collect_after_large_call(*instance, heldBefore, t_heldOutsideHeap);
    }
    return outcome;
  }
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
  if (auto* failure = std::get_if<FailurePair>(&outcome)) return std::move(*failure);
  LuaResults& results = std::get<LuaResults>(outcome);
  if (results.size() != 1 || !results[0]) return wrong_results("Lua process", results);
  return std::move(*results[0]);
}

ScriptOutcome<ScriptReply> run_chat_request_script(const RefType& ref, const Uri& uri, FormParams params) {
  return script_reply(
      run_lua_script_file(ScriptRequestKind::CHAT, kChatRequestScript, ref,
                          [&](LuaState state) {
                            push_request_table(state, path_and_query(uri, "request_path", "request_query"), "",
                                               std::move(params));
                          }),
      "Lua chat request");
}

ScriptOutcome<ScriptReply> run_browser_request_script(const RefType& ref, const Uri& uri, FormParams params,
                                                      const std::string& method) {
  return script_reply(run_lua_script_file(ScriptRequestKind::BROWSERREQUEST, kBrowserRequestScript, ref,
                                          [&](LuaState state) {
                                            auto named = path_and_query(uri, "request_path", "request_query");
                                            named.emplace_back("request_type", method);
                                            push_request_table(state, named, "", std::move(params));
                                          }),
                      "Lua browser request");
}

ScriptOutcome<LuaResults> run_bot_script(const RefType& ref, const std::string& path) {
  return run_lua_script_file(ScriptRequestKind::BOTSCRIPT, path, ref,
                             [](LuaState state) { push_request_table(state, {}, "", {}); });
}

}  // namespace lanternhop
