// The registry of known secret values: one list behind a lock, and a copy per
// reading thread refreshed only when the list's generation moved on.
#include "foundation/known_secrets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "foundation/uri_query.h"

namespace lanternhop {
namespace {

struct Registry {
  std::mutex lock;
  std::deque<std::string> values;  // oldest first
  KnownSecretForms forms;
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: detached threads may still log while the process exits.
Registry& registry = *new Registry;

// Called with the lock held.
void rebuild_forms(Registry& r) {
  std::vector<std::string> forms;
  for (const std::string& value : r.values) {
    forms.push_back(value);
    std::string encoded = percent_encode(value);
    if (encoded != value) forms.push_back(std::move(encoded));
  }
  // A longer form first, so a value that holds another is hidden whole.
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (auto& indexes : r.forms.starting) indexes.clear();
  r.forms.pairs.reset();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    r.forms.starting[static_cast<unsigned char>(forms[i][0])].push_back(i);
    r.forms.pairs.set(KnownSecretForms::pair_slot(forms[i][0], forms[i][1]));
  }
  r.forms.forms = std::move(forms);
  r.generation.fetch_add(1, std::memory_order_release);
}

struct ThreadCopy {
  std::uint64_t generation = 0;
  KnownSecretForms forms;
};

}  // namespace

void remember_secret_value(std::string_view value) {
  if (value.size() < kShortestKnownSecret) return;
  // Each page of a session brings the same value again: a lock-free look first.
  for (const std::string& form : known_secret_forms().forms)
    if (form == value) return;
  std::lock_guard guard(registry.lock);
  if (std::find(registry.values.begin(), registry.values.end(), value) != registry.values.end()) return;
  registry.values.emplace_back(value);
  if (registry.values.size() > kKnownSecretLimit) registry.values.pop_front();
  rebuild_forms(registry);
}

const KnownSecretForms& known_secret_forms() {
  thread_local ThreadCopy copy;
  std::uint64_t generation = registry.generation.load(std::memory_order_acquire);
  if (generation != copy.generation) {
    std::lock_guard guard(registry.lock);
    copy.forms = registry.forms;
    copy.generation = registry.generation.load(std::memory_order_relaxed);
  }
  return copy.forms;
}

}  // namespace lanternhop
