// Records the game's chat replies in the chat-log database. Each message of a reply
// becomes one row of `private`, `public`, `other` or `unrecognized` with its compact
// JSON; a reply that is not the expected JSON is kept whole in `oldchat`. Rows go
// out as database actions on the process's chat-log queue; nothing here touches the
// database itself.
#pragma once

#include <array>
#include <string>

#include "foundation/json_value.h"
#include "foundation/request_context.h"

namespace lanternhop {

// The tables the inserts below fill, in the order they are created.
inline constexpr std::array<const char*, 5> kChatLogTables = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT "
    "NOT NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, "
    "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg "
    "TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT "
    "NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL);",
};

// Queues the rows of one chat reply (its body bytes) through refQueueChatLogAction,
// in the order of its messages, and returns. Never raises.
void log_chat_response(const RefType& ref, const std::string& body);

// Queues the row of one element of a reply's "msgs". An element that is not an
// object prints "WARNING: unrecognized chat message" and leaves no row; an error
// while handling an object is printed as "ERROR: handle_msg exception: " + text and
// not raised.
void handle_msg(const RefType& ref, const JsonValue& message);

}  // namespace lanternhop
