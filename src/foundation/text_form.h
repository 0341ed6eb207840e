// The text form of a value: how quoted texts, integers, pairs and triples, lists,
// optional values and string-keyed maps are printed (`text_form`) and read back
// (`read_maybe`, `read_e`). This module is the only printer and reader of that form.
//
// Printed form: texts in double quotes with escapes, integers in decimal ("-"
// first when negative), "(a,b)", "[a,b]", Nothing / "Just v", "fromList [(k,v)]";
// no blanks except after Just and fromList; an argument of Just or fromList that is
// itself negative or an application is put in parentheses. The reader accepts
// white space before and between tokens, redundant parentheses, integers also as
// 0x…/0o…, and every escape of the quoted form.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/lanternhop_exception.h"

namespace lanternhop {

// A text in double quotes with the escapes of the text form (\", \\, \a … \r,
// \NUL … \US with \& after \SO before H, \DEL, decimal escapes above 127 with \&
// before a following digit). Always plain ASCII.
std::string show_string(const std::string& text);
// show_string(text) appended to `out`, without a text of its own in between.
void append_show_string(const std::string& text, std::string& out);
// show_string(text).size(), without making it.
std::size_t show_string_size(std::string_view text);

namespace text_form_detail {

// A text of the text form parsed into its syntax, before it is given a type.
// Parentheses that only group are dropped.
struct Node {
  enum class Kind { Integer, Text, Word, Applied, Tuple, List };
  Kind kind = Kind::Integer;
  bool negative = false;        // Integer
  bool too_large = false;       // Integer: magnitude beyond 2^64 - 1
  std::uint64_t magnitude = 0;  // Integer
  std::string text;             // Text: the characters; Word, Applied: the word
  std::vector<Node> items;      // Applied: its one argument; Tuple, List: elements
};

// Parses a whole text: white space may stand before the value, and after it only
// nothing or exactly one line feed. nullopt when the text is anything else (nesting
// deeper than 512 brackets counts as anything else). Never throws.
std::optional<Node> parse(std::string_view text);

// Each specialisation shows a value and gives one back from a node, taking the
// node's texts instead of copying them (a text may be a whole request's form).
template <class T>
struct Form;  // specialised below for each supported type

// Precedences of the derived printer: an argument of an application is shown at
// 11, a negative number needs parentheses above 6, an application above 10.
inline constexpr int kArgumentPrecedence = 11;

template <class T>
  requires(std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, signed char>)
struct Form<T> {
  static void show(T value, int precedence, std::string& out) {
    bool parens = value < 0 && precedence > 6;
    if (parens) out += '(';
    out += std::to_string(value);
    if (parens) out += ')';
  }
  static std::optional<T> from(Node& node) {
    if (node.kind != Node::Kind::Integer || node.too_large) return std::nullopt;
    using U = std::make_unsigned_t<T>;
    U max_positive = static_cast<U>(std::numeric_limits<T>::max());
    if (!node.negative) {
      if (node.magnitude > max_positive) return std::nullopt;
      return static_cast<T>(node.magnitude);
    }
    if (node.magnitude > max_positive + 1u) return std::nullopt;
    if (node.magnitude == max_positive + 1u) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(node.magnitude));
  }
  static std::string type_name(bool) { return "Integer"; }
};

template <>
struct Form<std::string> {
  static void show(const std::string& value, int, std::string& out) { append_show_string(value, out); }
  static std::optional<std::string> from(Node& node) {
    if (node.kind != Node::Kind::Text) return std::nullopt;
    return std::move(node.text);
  }
  static std::string type_name(bool) { return "[Char]"; }
};

template <class T>
struct Form<std::vector<T>> {
  static void show(const std::vector<T>& value, int, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      Form<T>::show(value[i], 0, out);
    }
    out += ']';
  }
  static std::optional<std::vector<T>> from(Node& node) {
    if (node.kind != Node::Kind::List) return std::nullopt;
    std::vector<T> result;
    result.reserve(node.items.size());
    for (Node& item : node.items) {
      auto element = Form<T>::from(item);
      if (!element) return std::nullopt;
      result.push_back(std::move(*element));
    }
    return result;
  }
  static std::string type_name(bool) { return "[" + Form<T>::type_name(false) + "]"; }
};

template <class... Ts>
struct Form<std::tuple<Ts...>> {
  static void show(const std::tuple<Ts...>& value, int, std::string& out) {
    out += '(';
    std::apply(
        [&out](const Ts&... element) {
          bool first = true;
          ((out += first ? "" : ",", first = false, Form<Ts>::show(element, 0, out)), ...);
        },
        value);
    out += ')';
  }
  static std::optional<std::tuple<Ts...>> from(Node& node) {
    if (node.kind != Node::Kind::Tuple || node.items.size() != sizeof...(Ts)) return std::nullopt;
    return from_items(node, std::index_sequence_for<Ts...>{});
  }
  static std::string type_name(bool) {
    std::string name = "(";
    bool first = true;
    ((name += first ? "" : ",", first = false, name += Form<Ts>::type_name(false)), ...);
    return name + ")";
  }

 private:
  template <std::size_t... I>
  static std::optional<std::tuple<Ts...>> from_items(Node& node, std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> parts{Form<Ts>::from(node.items[I])...};
    if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }
};

template <class A, class B>
struct Form<std::pair<A, B>> {
  static void show(const std::pair<A, B>& value, int, std::string& out) {
    out += '(';
    Form<A>::show(value.first, 0, out);
    out += ',';
    Form<B>::show(value.second, 0, out);
    out += ')';
  }
  static std::optional<std::pair<A, B>> from(Node& node) {
    if (node.kind != Node::Kind::Tuple || node.items.size() != 2) return std::nullopt;
    auto a = Form<A>::from(node.items[0]);
    if (!a) return std::nullopt;
    auto b = Form<B>::from(node.items[1]);
    if (!b) return std::nullopt;
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static std::string type_name(bool) {
    return "(" + Form<A>::type_name(false) + "," + Form<B>::type_name(false) + ")";
  }
};

template <class T>
struct Form<std::optional<T>> {
  static void show(const std::optional<T>& value, int precedence, std::string& out) {
    if (!value) {
      out += "Nothing";
      return;
    }
    bool parens = precedence > 10;
    out += parens ? "(Just " : "Just ";
    Form<T>::show(*value, kArgumentPrecedence, out);
    if (parens) out += ')';
  }
  static std::optional<std::optional<T>> from(Node& node) {
    if (node.kind == Node::Kind::Word && node.text == "Nothing") return std::optional<T>();
    if (node.kind != Node::Kind::Applied || node.text != "Just") return std::nullopt;
    auto inner = Form<T>::from(node.items[0]);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
  static std::string type_name(bool as_argument) {
    std::string name = "Maybe " + Form<T>::type_name(true);
    return as_argument ? "(" + name + ")" : name;
  }
};

// A map reads back with the last of repeated keys winning, as a map built from
// the list in order would.
template <class K, class V>
struct Form<std::map<K, V>> {
  static void show(const std::map<K, V>& value, int precedence, std::string& out) {
    bool parens = precedence > 10;
    out += parens ? "(fromList [" : "fromList [";
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      out += '(';
      Form<K>::show(key, 0, out);
      out += ',';
      Form<V>::show(element, 0, out);
      out += ')';
    }
    out += ']';
    if (parens) out += ')';
  }
  static std::optional<std::map<K, V>> from(Node& node) {
    if (node.kind != Node::Kind::Applied || node.text != "fromList") return std::nullopt;
    auto entries = Form<std::vector<std::pair<K, V>>>::from(node.items[0]);
    if (!entries) return std::nullopt;
    std::map<K, V> result;
    for (auto& [key, element] : *entries) result.insert_or_assign(std::move(key), std::move(element));
    return result;
  }
  static std::string type_name(bool as_argument) {
    std::string name = "Map " + Form<K>::type_name(true) + " " + Form<V>::type_name(true);
    return as_argument ? "(" + name + ")" : name;
  }
};

}  // namespace text_form_detail

// The text form of a value of a supported type: signed integers, std::string,
// std::vector, std::pair, std::tuple, std::optional and std::map of these.
template <class T>
std::string text_form(const T& value) {
  std::string out;
  text_form_detail::Form<T>::show(value, 0, out);
  return out;
}
inline std::string text_form(const char* text) { return show_string(text); }

// A list of text pairs: [("action","use"),("which","3")]. Made in one piece of at
// least its size (exactly it for texts without escapes): a form may be large.
inline std::string show_pairs_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t size = 2;
  for (const auto& [name, value] : pairs) size += name.size() + value.size() + 8;
  std::string out;
  out.reserve(size);
  text_form_detail::Form<std::vector<std::pair<std::string, std::string>>>::show(pairs, 0, out);
  return out;
}
// An optional pairs list: Nothing, or "Just " and the pairs list (Just [] when empty).
inline std::string show_param_list(const std::optional<std::vector<std::pair<std::string, std::string>>>& params) {
  return text_form(params);
}

// The value whose text form the text holds, white space allowed before and between
// tokens and one line feed after it; nullopt for anything else, including an
// integer that does not fit T. Never throws.
template <class T>
std::optional<T> read_maybe(std::string_view text) {
  auto node = text_form_detail::parse(text);
  if (!node) return std::nullopt;
  return text_form_detail::Form<T>::from(*node);
}

// As read_maybe, but raises InternalError "read_e error: for type Maybe <type>: "
// followed by the text form of (text, Nothing) when the text does not read.
template <class T>
T read_e(const std::string& text) {
  if (auto value = read_maybe<T>(text)) return std::move(*value);
  throw LanternhopException::Internal("read_e error: for type " +
                                      text_form_detail::Form<std::optional<T>>::type_name(false) + ": (" +
                                      show_string(text) + ",Nothing)");
}

}  // namespace lanternhop
