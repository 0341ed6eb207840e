// Bot-script mode; relies on the global state, the session maker, the challenge
// login, the chat road's processing functions and the bot script run.
#include "proxy/bot_script_mode.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/atomic_file_write.h"
#include "foundation/browser_launch.h"
#include "foundation/environment.h"
#include "foundation/file_bytes.h"
#include "foundation/known_secrets.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/program_version.h"
#include "foundation/session_id.h"
#include "game/builtin_server_url.h"
#include "game/challenge_login.h"
#include "game/connection_probe.h"
#include "game/page_fetch.h"
#include "proxy/chat_road.h"
#include "proxy/global_state.h"
#include "proxy/orderly_stop.h"
#include "proxy/page_processor.h"
#include "proxy/proxy_mode.h"
#include "proxy/session_table.h"
#include "scripting/script_runs.h"

namespace lanternhop {
namespace {

std::string required_setting(const std::string& name) {
  std::optional<std::string> value = lookup_env(name);
  if (!value) throw UserError("the setting " + name + " is not set");
  return *value;
}

// Before anything goes to the game, so that a mistyped name costs no login; the
// path as the system resolves it, since the name is relative to the resources folder.
void require_readable_script(const std::string& script) {
  try {
    (void)read_file_bytes(std::filesystem::absolute(script).string());
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("the bot script cannot be read: ") + error.what());
  }
}

Uri builtin_server_uri() {
  std::string url = builtin_server_base_url();
  std::optional<Uri> uri = parse_absolute_uri(url);
  if (!uri) throw LanternhopException::Internal("the game server's address is not an absolute URI: " + url);
  return *uri;
}

// A bot script's pages come through the chat processor, which loads no status
// behind them, so a bot run loads the status itself, when a script waits for it:
// every page leaves the session an empty status slot, and the first wait on a slot
// that no load is filling starts one. The cell holds the slot of the latest load
// started, at first a slot of its own.
using StatusLoadStarted = Cell<OneShot<JsonValue>>;

void leave_status_to_load(const RefType& ref) { refSessionData(ref).apiStatusSlot.set(OneShot<JsonValue>()); }

// Whatever the page does in the game is not in a status loaded before it. Also
// once the script has its answer: a status loaded while the page was on its way
// may predate it.
ProcessedResultWait bot_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
  leave_status_to_load(ref);
  ProcessedResultWait wait = processchat(ref, uri, params);
  return [ref, wait] {
    std::shared_ptr<ProcessedResult> result = wait();
    leave_status_to_load(ref);
    return result;
  };
}

GetApiStatusFn bot_status(const StatusLoadStarted& loadStarted) {
  return [loadStarted](const RefType& ref) -> std::function<JsonValue()> {
    OneShot<JsonValue> slot = refSessionData(ref).apiStatusSlot.get();
    return [ref, slot, loadStarted, wait = status_slot_wait(slot)] {
      bool start = loadStarted.modify([&](OneShot<JsonValue>& started) {
        if (slot.is_filled() || started.same_slot(slot)) return false;
        started = slot;
        return true;
      });
      if (start) {
        // Its waiters hear of a closed game at once rather than at the end of their wait.
        try {
          require_game_open(ref);
        } catch (const std::exception&) {
          slot.fail(std::current_exception());
        }
        if (!slot.is_filled()) load_api_page(ref, slot, load_api_status(ref));
      }
      return wait();
    };
  };
}

}  // namespace

std::string bot_user_agent(const std::string& script) {
  return program_version_text() + " (" + platform_name() + ") BotScript/0.1 (" + script + ")";
}

RefType bot_script_context(const LogChannels& channels, const GlobalRefStuff& global, const ServerSessionType& session,
                           const std::optional<std::string>& cookie, const std::string& userAgent, const Uri& baseUri) {
  RefType ref;
  ref.logRefs = LogRefStuff{channels.discardQueue, channels.logQueue};
  ref.processingRefs = chat_road_functions();
  ref.processingRefs.processRequest = bot_page;
  ref.processingRefs.getApiStatus = bot_status(StatusLoadStarted());
  ref.otherRefs = OtherRefStuff{
      ConnectionType{cookie, userAgent, baseUri, session.pageLastRequestTime, "b", session.pageConnection},
      session.sessionData};
  ref.canReadState = false;
  ref.globalRefs = global;
  return ref;
}

void run_bot_script_mode(const std::string& script, const StopSignal& stop) {
  require_readable_script(script);
  remove_stale_temp_files_at_start();
  make_working_directories();
  ProcessLogState state = setup_log_channels_and_global_state(use_http10);
  // A stop ends the script at its next game request: nothing more goes to the game.
  state.global.stopping = stop;
  state.global.gameClosed = stop;
  // Bot scripts submit through the chat processor, which writes no page-load record.
  PageLoadDatabaseFn noPageLoadDatabase = [](const std::string&, DatabaseAction) {
    throw std::logic_error("dblogstuff");
  };
  ServerSessionType session = make_session(state.global, builtin_server_base_url(), noPageLoadDatabase);
  // A request hung at the game ends at the stop, not at its own time limit.
  fork_labelled("lhn:botstop", [stop, session] {
    while (!stop.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
    }
    abandon_game_requests({session});
  });
  // However the run ends, what it changed is written before the process ends.
  std::exception_ptr failure;
  try {
    std::string userName = required_setting("LANTERNHOP_BOTSCRIPT_USERNAME");
    std::string passwordHash = required_setting("LANTERNHOP_BOTSCRIPT_PASSWORDMD5HASH");
    // The script may read it from its environment; whatever shows it is masked.
    KnownSecretHold passwordHashKnown(passwordHash);
    std::string userAgent = bot_user_agent(script);
    Uri baseUri = builtin_server_uri();
    std::optional<std::string> cookie = login_to_game(userAgent, baseUri, userName, passwordHash);
    if (!session_id_from_cookie(cookie))
      throw std::runtime_error("the login gave no game session: is the user name or the password hash wrong?");
    ScriptOutcome<LuaResults> outcome =
        run_bot_script(bot_script_context(state.channels, state.global, session, cookie, userAgent, baseUri), script);
    if (const FailurePair* failed = std::get_if<FailurePair>(&outcome)) throw std::runtime_error(failed->message);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Whatever the script did with the stop's error, it did not run to its end.
  if (!failure && stop.raised())
    failure = std::make_exception_ptr(std::runtime_error("the program is stopping: the script was stopped"));
  finish_bot_run(state.global, state.channels.logQueue, session);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lanternhop
