// Cutting outside values and whole lines for the logs.
#include "foundation/log_value_cut.h"

#include <algorithm>

#include "foundation/known_secrets.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

// Beyond the kept bytes of a value, how much more of it the masking sees.
constexpr std::size_t kMaskMargin = 256;

std::string cut_mark(std::size_t length) { return std::string(kCutMarkStart) + std::to_string(length) + " bytes]"; }

// Gathers a text from pieces, keeping its first `limit` bytes and counting the rest.
class CutText {
 public:
  explicit CutText(std::size_t limit) : limit_(limit) {}

  void append(std::string_view piece) { append(piece, piece.size()); }
  // The piece is shown for a text of `length` bytes.
  void append(std::string_view piece, std::size_t length) {
    const std::size_t room = this->room();
    kept_.append(piece.substr(0, room));
    cut_ = cut_ || piece.size() > room;
    length_ += length;
  }
  std::size_t room() const { return limit_ - kept_.size(); }

  std::string finish() && {
    if (cut_ || length_ > limit_) kept_ += cut_mark(length_);
    return std::move(kept_);
  }

 private:
  std::size_t limit_;
  std::size_t length_ = 0;
  bool cut_ = false;
  std::string kept_;
};

}  // namespace

std::string cut_log_value(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t length = text.size();
  std::string masked = mask_secrets(std::move(text));
  masked.resize(std::min(masked.size(), limit));
  return masked + cut_mark(length);
}

std::string logged_uri_text(const Uri& uri) { return cut_log_value(uri_to_string(uri)); }

std::string logged_pairs_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  CutText text(kLogValueLimit);
  text.append("[");
  bool first = true;
  for (const auto& pair : pairs) {
    const auto& [name, value] = pair;
    if (!first) text.append(",");
    first = false;
    // The mark counts the pair as sent, though its secrets are shown masked.
    const std::size_t length = 3 + show_string_size(name) + show_string_size(value);
    if (text.room() == 0) {
      text.append({}, length);
      continue;
    }
    // Each pair is masked on its own: a pair list's secrets never span two pairs. Only
    // what can be kept of it is shown, with a margin so that a secret that the kept
    // part begins is masked whole.
    const std::size_t shown = text.room() + kMaskMargin;
    if (name.size() <= shown && value.size() <= shown)
      text.append(mask_secrets(text_form(pair)), length);
    else
      text.append(mask_secrets(text_form(std::pair{name.substr(0, shown), value.substr(0, shown)})), length);
  }
  text.append("]");
  return std::move(text).finish();
}

std::string bounded_log_line(std::string line) {
  const std::size_t length = line.size();
  return bounded_log_line(std::move(line), length);
}

std::string bounded_log_line(std::string head, std::size_t length) {
  if (head.size() > kLogLineHeadLimit) head.resize(kLogLineHeadLimit);
  const bool whole = head.size() == length;
  std::string masked = mask_secrets(std::move(head));
  if (whole && masked.size() <= kLogLineLimit) return masked;
  std::size_t keep = std::min(masked.size(), kLogLineLimit);
  if (const KnownSecretForms& known = known_secret_forms(); !whole && !known.forms.empty()) {
    // The longest form first: a secret the head ends inside of is shorter than it.
    const std::size_t partial = known.forms.front().size() - 1;
    keep = std::min(keep, masked.size() > partial ? masked.size() - partial : 0);
  }
  // A UTF-8 form has at most three continuation bytes; in a text of one byte per
  // character, stepping back over three characters costs nothing.
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  const std::size_t floor = keep > 3 ? keep - 3 : 0;
  while (keep > floor && keep < masked.size() && continuation(masked[keep])) --keep;
  masked.resize(keep);
  return masked + cut_mark(length);
}

}  // namespace lanternhop
