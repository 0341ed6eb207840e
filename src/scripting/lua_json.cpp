// Conversions between Lua values and JSON values, and fromjson/tojson. Both
// conversions recurse once per nesting level, so the nesting limit also bounds
// the C stack; each level makes room on the Lua stack before it pushes.
#include "scripting/lua_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/lanternhop_exception.h"
#include "scripting/lua_function.h"
#include "scripting/stack_value.h"

namespace lanternhop {
namespace {

// Slots one level of either conversion needs at once: the table, a key, a value.
constexpr int kSlotsPerLevel = 3;

// A number as Lua itself prints it, for keys that have no integer form.
std::string lua_number_text(double number) {
  // The C library may print a sign for NaN, which has none to speak of.
  if (std::isnan(number)) return "nan";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.14g", number);
  return buffer;
}

class LuaToJson {
 public:
  explicit LuaToJson(LuaState state) : state_(state) {}

  // Converts the top value and pops it.
  JsonValue convert(int depth) {
    // Index -1 of an empty stack is no slot of the call.
    LuaValueType type = lua::gettop(state_) == 0 ? LuaValueType::TNONE : lua::type(state_, -1);
    count(sizeof(JsonValue));
    JsonValue result;
    switch (type) {
      case LuaValueType::TNIL:
        break;
      case LuaValueType::TBOOLEAN:
        result = lua::toboolean(state_, -1);
        break;
      case LuaValueType::TNUMBER:
        result = number(lua::tonumber(state_, -1));
        break;
      case LuaValueType::TSTRING:
        result = tostring(state_, -1);
        count(result.as_string().size());
        break;
      case LuaValueType::TTABLE:
        result = table(depth);
        break;
      default:
        throw_lua_error("Unhandled type for lua_to_jsvalue: " + lua_value_type_name(type));
    }
    lua::pop(state_, 1);
    return result;
  }

 private:
  static JsonValue number(double value) {
    std::optional<JsonNumber> exact = json_number_from_double(value);
    if (!exact) throw_lua_error("JSON has no form for the number " + lua_number_text(value));
    return *exact;
  }

  // The table on top, which stays there.
  JsonValue table(int depth) {
    check_nesting_depth(depth);
    const void* identity = lua::topointer(state_, -1);
    if (std::find(open_tables_.begin(), open_tables_.end(), identity) != open_tables_.end())
      throw_lua_error("A table that contains itself has no JSON form");
    ensure_stack_space(state_, kSlotsPerLevel);
    open_tables_.push_back(identity);
    lua::pushinteger(state_, 1);
    lua::rawget(state_, -2);
    bool is_object = lua::type(state_, -1) == LuaValueType::TNIL;
    lua::pop(state_, 1);
    JsonValue result = is_object ? object(depth) : array(depth);
    open_tables_.pop_back();
    return result;
  }

  JsonValue object(int depth) {
    std::map<std::string, JsonValue> members;
    lua::pushnil(state_);
    while (lua::next(state_, -2)) {
      LuaValueType key_type = lua::type(state_, -2);
      if (key_type != LuaValueType::TSTRING)
        throw_lua_error("JSON object keys must be strings, got type: " + lua_value_type_name(key_type));
      std::string key = tostring(state_, -2);
      count(sizeof key + key.size());
      members.insert_or_assign(std::move(key), convert(depth + 1));
    }
    JsonValue::Object object;
    object.reserve(members.size());
    for (auto& member : members) object.emplace_back(member.first, std::move(member.second));
    return object;
  }

  JsonValue array(int depth) {
    JsonValue::Array elements;
    for (std::int64_t i = 1;; ++i) {
      lua::pushinteger(state_, i);
      lua::rawget(state_, -2);
      if (lua::type(state_, -1) == LuaValueType::TNIL) {
        lua::pop(state_, 1);
        break;
      }
      elements.push_back(convert(depth + 1));
    }
    auto count = static_cast<std::int64_t>(elements.size());
    lua::pushnil(state_);
    while (lua::next(state_, -2)) {
      LuaValueType key_type = lua::type(state_, -2);
      if (key_type != LuaValueType::TNUMBER)
        throw_lua_error("JSON array keys must be integers, got type: " + lua_value_type_name(key_type));
      std::optional<std::int64_t> index = peek_value<std::int64_t>(state_, -2);
      if (!index) throw_lua_error("Non-sequential JSON array key: " + lua_number_text(lua::tonumber(state_, -2)));
      if (*index < 1 || *index > count) throw_lua_error("Non-sequential JSON array key: " + std::to_string(*index));
      lua::pop(state_, 1);
    }
    return elements;
  }

  // A table met again through another key is converted again, so the tree may grow
  // far beyond what the state holds: it counts against what the state may take.
  void count(std::size_t bytes) {
    built_ += bytes;
    if (built_ > room_) room_ = lua::ensure_room(state_, built_);
  }

  LuaState state_;
  // The tables being converted, outermost first: meeting one again means a cycle.
  std::vector<const void*> open_tables_;
  std::size_t built_ = 0;
  std::size_t room_ = 0;
};

void push_at_depth(LuaState state, const JsonValue& value, int depth) {
  if (value.is_null()) {
    lua::pushnil(state);
  } else if (value.is_bool()) {
    lua::pushboolean(state, value.as_bool());
  } else if (value.is_number()) {
    lua::pushnumber(state, json_number_to_double(value.as_number()));
  } else if (value.is_string()) {
    lua::pushbytes(state, value.as_string());
  } else {
    check_nesting_depth(depth);
    auto push_child = [depth](LuaState s, const JsonValue& child) { push_at_depth(s, child, depth + 1); };
    if (value.is_array()) {
      std::vector<std::pair<std::int64_t, std::reference_wrapper<const JsonValue>>> numbered;
      numbered.reserve(value.as_array().size());
      for (const JsonValue& element : value.as_array())
        numbered.emplace_back(static_cast<std::int64_t>(numbered.size()) + 1, element);
      push_table(state, numbered, push_value<std::int64_t>, push_child);
    } else {
      push_table(state, value.as_object(), push_value<std::string>, push_child);
    }
  }
}

// The text, like the tree, counts against what the state may take; when garbage
// left too little room, it is written again once that is collected.
std::string json_text_within_room(LuaState state, const JsonValue& value) {
  std::size_t room = lua::ensure_room(state, 0);
  std::optional<std::string> text;
  while (!(text = write_json_within(value, room))) room = lua::ensure_room(state, room + 1);
  return std::move(*text);
}

}  // namespace

JsonValue lua_to_jsvalue(LuaState state) { return LuaToJson(state).convert(1); }

void push_jsvalue(LuaState state, const JsonValue& value) {
  ensure_stack_space(state, 1);
  push_at_depth(state, value, 1);
}

int tojson(LuaState state) {
  std::string text = json_text_within_room(state, lua_to_jsvalue(state));
  lua::pushtext(state, text);
  return 1;
}

int fromjson(LuaState state) {
  std::string text = peek_param<std::string>(state, 1);
  JsonReadResult read = read_json_value(text);
  if (!read.value) {
    log_plain("DEBUG invalid JSON: " + text);
    throw_lua_error("Invalid JSON");
  }
  push_jsvalue(state, *read.value);
  return 1;
}

}  // namespace lanternhop
