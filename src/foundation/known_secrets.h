// Secret values the program has come to know (each session's pwd), so that the
// masking of log lines hides them wherever they stand, whatever the line's shape.
// A value held (KnownSecretHold) stays known while any hold of it lives; the most
// recently remembered other values fill the rest of kKnownSecretLimit, so values
// that a page shows in numbers never push a held one out. Thread-safe.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanternhop {

inline constexpr std::size_t kKnownSecretLimit = 32;
// Shorter values are not kept: they would hide ordinary words and numbers.
inline constexpr std::size_t kShortestKnownSecret = 8;

// Makes `value` known, as it is and percent-encoded. Cheap when it is known already.
void remember_secret_value(std::string_view value);

// Keeps a value known (as remember_secret_value makes it) for as long as this hold
// lives, whatever else becomes known meanwhile. Once its last hold is gone the
// value counts as remembered just then. Holds of one value may overlap.
class KnownSecretHold {
 public:
  explicit KnownSecretHold(std::string value);
  ~KnownSecretHold();
  KnownSecretHold(const KnownSecretHold&) = delete;
  KnownSecretHold& operator=(const KnownSecretHold&) = delete;

 private:
  std::string value_;
};

struct KnownSecretForms {
  std::vector<std::string> forms;  // longest first
  // By their first byte, the indexes of the forms that start with it, longest first.
  std::array<std::vector<std::size_t>, 256> starting;
  // A filter on the first two bytes: false where no form starts with them.
  std::bitset<4096> pairs;
  static std::size_t pair_slot(char first, char second) {
    return (static_cast<unsigned char>(first) * 31u + static_cast<unsigned char>(second)) & 4095u;
  }
};

// The forms of the known values; the same until a new value is remembered, valid
// in the calling thread until its next call. Cheap: a thread copies them only
// after they changed.
const KnownSecretForms& known_secret_forms();

}  // namespace lanternhop
