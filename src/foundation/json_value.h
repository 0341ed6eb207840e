// A JSON value as the system keeps it: numbers with their exact decimal value,
// objects as their members in document order (repeated names kept; lookups take
// the first), strings as byte texts.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/json_number.h"

namespace lanternhop {

class JsonValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() : v_(Null{}) {}
  JsonValue(Null n) : v_(n) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(JsonNumber n) : v_(std::move(n)) {}
  // Integers become exact numbers (without this they would turn into Booleans).
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && (std::signed_integral<I> || sizeof(I) < 8))
  JsonValue(I n) : v_(json_number_from_int64(static_cast<std::int64_t>(n))) {}
  // A double has no implicit JSON form: use json_number_from_double.
  template <std::floating_point F>
  JsonValue(F) = delete;
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<JsonNumber>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first member of that name of an object; nullptr when absent or not an object.
  const JsonValue* find(const std::string& name) const {
    if (!is_object()) return nullptr;
    for (const auto& m : as_object())
      if (m.first == name) return &m.second;
    return nullptr;
  }

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<Null, bool, JsonNumber, std::string, Array, Object> v_;
};

}  // namespace lanternhop
