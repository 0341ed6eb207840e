/*
 * Turns the body of a chat reply into queued SQL inserts. log_chat_response parses the body and
 * passes the elements of its message array in order to handle_msg, where the message's type and
 * readable members decide the table. queue_insert then wraps statement and values in an action
 * that runs them once it is given a Database.
 */
#include "foundation/chat_log_writer.h"

#include <optional>

#include "foundation/console_log.h"
#include "foundation/database_access.h"
#include "foundation/json_member_reading.h"
#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

constexpr const char* kInsertPrivate = "INSERT INTO private(time, playerid, msg, rawjson) VALUES(?, ?, ?, ?);";
// The primary key is mid, so a message that turns up again in a later reply is skipped and its
// first row stays.
constexpr const char* kInsertPublic =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* kInsertOther = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr const char* kInsertUnrecognized = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr const char* kInsertOldchat = "INSERT INTO oldchat(text) VALUES(?);";

// The action owns its parameters but keeps only the pointer to the SQL text, so sql must outlive
// the queued action, as the string constants above do.
void queue_insert(const RefType& ref, const char* sql, DbParameters parameters) {
  refQueueChatLogAction(ref, [sql, parameters = std::move(parameters)](Database& db) { db_exec(db, sql, parameters); });
}

std::optional<std::int64_t> player_id(const JsonValue& message) {
  const JsonValue* who = message.find("who");
  if (who == nullptr || !who->is_object()) return std::nullopt;
  return json_integer_member(*who, "id");
}

// The "msgs" array of a reply, or nullptr when the reply is not shaped that way.
const JsonValue::Array* reply_messages(const JsonValue& reply) {
  const JsonValue* msgs = reply.find("msgs");
  if (msgs == nullptr || !msgs->is_array()) return nullptr;
  return &msgs->as_array();
}

// A message lacking members its own table needs falls through to a looser one: type "private" with
// time 5 and msg "hi" but no who becomes an `other` row of "5", "hi" and the JSON. Without time or
// msg, or without a text type, only the JSON is kept.
void queue_message_row(const RefType& ref, const JsonValue& message) {
  std::string rawjson = write_json(message);
  if (std::optional<std::string> type = json_text_member(message, "type")) {
    std::optional<std::int64_t> time = json_integer_member(message, "time");
    std::optional<std::string> msg = json_text_member(message, "msg");
    if (*type == "private") {
      std::optional<std::int64_t> who = player_id(message);
      if (time && msg && who) {
        queue_insert(ref, kInsertPrivate, {std::to_string(*time), std::to_string(*who), *msg, rawjson});
        return;
      }
    } else if (*type == "public") {
      std::optional<std::int64_t> who = player_id(message);
      std::optional<std::int64_t> mid = json_integer_member(message, "mid");
      std::optional<std::string> channel = json_text_member(message, "channel");
      if (time && msg && who && mid && channel) {
        queue_insert(ref, kInsertPublic,
                     {std::to_string(*mid), std::to_string(*time), *channel, std::to_string(*who), *msg, rawjson});
        return;
      }
    }
    if (time && msg) {
      queue_insert(ref, kInsertOther, {std::to_string(*time), *msg, rawjson});
      return;
    }
  }
  log_warning("unrecognized chat type");
  queue_insert(ref, kInsertUnrecognized, {rawjson});
}

}  // namespace

void handle_msg(const RefType& ref, const JsonValue& message) {
  if (!message.is_object()) {
    log_warning("unrecognized chat message");
    return;
  }
  try {
    queue_message_row(ref, message);
  } catch (...) {
    log_error("handle_msg exception: " + error_text(std::current_exception()));
  }
}

void log_chat_response(const RefType& ref, const std::string& body) {
  try {
    std::optional<JsonValue> reply = read_json_value(body).value;
    const JsonValue::Array* messages = reply ? reply_messages(*reply) : nullptr;
    if (messages != nullptr) {
      try {
        for (const JsonValue& message : *messages) handle_msg(ref, message);
        return;
      } catch (...) {
        // Only a console write can fail here; the raw body still gets its row.
      }
    }
    // Reached when the body does not parse, has no msgs array, or the loop threw; rows queued
    // before a throw stay beside this one. An empty msgs array returns above and leaves no row.
    queue_insert(ref, kInsertOldchat, {body});
  } catch (...) {
    // The caller goes on with the reply whatever happened to its log rows.
  }
}

}  // namespace lanternhop
