// The page road. `loadstate` turns a routed page request's context into a working
// one; `processpage` sends each game page that a script asks for on the session's
// page connection and, on a "proxy:process" thread, waits for it (running the
// fetch's answer steps itself when the fetch is the game's), runs
// process-page.lua over it, hands the result back through a one-shot slot and then
// queues the page-load record. `statusfunc` is every road's wait for the API status.
// Relies on the page fetch and status load of the game layer, the script runs,
// the page-load writer and the message box.
#pragma once

#include <functional>
#include <optional>

#include "foundation/fetched_page.h"
#include "foundation/json_value.h"
#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "foundation/uri.h"
#include "proxy/processing_result_slot.h"

namespace lanternhop {

// A waiter on the session's API status slot as it is now (a later page fetch may
// put a new slot in its place): yields the status object or raises the stored error,
// or NetworkError when the slot stays empty beyond the status wait. Every error is
// first printed as "WARNING: statusfunc exception: " + its text.
std::function<JsonValue()> statusfunc(const RefType& ref);
// The same waiter on a slot the caller took.
std::function<JsonValue()> status_slot_wait(const OneShot<JsonValue>& slot);

// The session's five state sets when the context may read them (the identity is
// not kept), else nullopt.
std::optional<StateStoreValue> readStateSnapshot(const RefType& ref);

// processRequest = processpage, fetchPage = fetch_game_page, getApiStatus = statusfunc.
ProcessingRefStuff page_road_functions();

// The context with the page road's functions, the API status loaded on the calling
// thread when the session has never loaded it, the character's state loaded, and
// canReadState true when all of that worked. Never raises for a std::exception: it
// prints "WARNING: loadstate exception: " + its text and leaves the state unreadable.
RefType loadstate(const RefType& ref);

// Queues the page (a POST of `params` when given) through the context's fetchPage
// with the API status reloaded behind it, starts the "proxy:process" thread and
// returns its waiter. A path of exactly "/actionbar.php" forgets the cached action
// bar. The waiter yields processed (the script's page, with the reply's final URI,
// headers and status) or failed: the reply's page with the red box of the script's
// failure, or for any error the box over the placeholder page with URI "/error" and
// status 500. Errors before the thread starts are raised, require_game_open's
// among them: nothing is sent once the game is closed for the program's stop.
ProcessedResultWait processpage(const RefType& ref, const Uri& uri, std::optional<FormParams> params);

}  // namespace lanternhop
