// Finding pwd values in what the game sends.
#include "game/known_pwd.h"

#include <array>

#include "foundation/hex_digit.h"

namespace lanternhop {
namespace {

// A pwd is the hex form of an MD5 hash.
constexpr std::size_t kPwdLength = 32;

// What stands between "pwd" and its value in a link or a form field.
constexpr std::array<std::string_view, 4> kPwdSeparators = {"=", "\" value=\"", " value=", "' value='"};

}  // namespace

std::shared_ptr<const KnownSecretHold> hold_status_pwd(const JsonValue& status) {
  if (!status.is_object()) return nullptr;
  const JsonValue* facts = status.find("status");
  if (facts == nullptr || !facts->is_object()) return nullptr;
  const JsonValue* pwd = facts->find("pwd");
  if (pwd == nullptr || !pwd->is_string()) return nullptr;
  return std::make_shared<const KnownSecretHold>(pwd->as_string());
}

void remember_page_pwds(std::string_view page) {
  for (std::size_t at = page.find("pwd"); at != std::string_view::npos; at = page.find("pwd", at + 3)) {
    for (std::string_view separator : kPwdSeparators) {
      std::size_t start = at + 3 + separator.size();
      if (page.substr(at + 3, separator.size()) != separator || page.size() - start < kPwdLength) continue;
      std::string_view value = page.substr(start, kPwdLength);
      bool hex = true;
      for (char c : value) hex = hex && is_hex_digit(c);
      bool whole = start + kPwdLength == page.size() || !is_hex_digit(page[start + kPwdLength]);
      if (hex && whole) remember_secret_value(value);
    }
  }
}

}  // namespace lanternhop
