// The registry of known secret values: one list behind a lock, and a copy per
// reading thread refreshed only when the list's generation moved on.
#include "foundation/known_secrets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/uri_query.h"

namespace lanternhop {
namespace {

struct Registry {
  std::mutex lock;
  std::deque<std::string> values;  // remembered and not held, oldest first
  std::map<std::string, std::size_t, std::less<>> held;  // each with its number of holds alive
  KnownSecretForms forms;
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: detached threads may still log while the process exits.
Registry& registry = *new Registry;

void add_forms(const std::string& value, std::vector<std::string>& forms) {
  forms.push_back(value);
  std::string encoded = percent_encode(value);
  if (encoded != value) forms.push_back(std::move(encoded));
}

// Called with the lock held: the values kept once the oldest remembered ones past
// the bound are gone.
void rebuild_forms(Registry& r) {
  while (!r.values.empty() && r.values.size() + r.held.size() > kKnownSecretLimit) r.values.pop_front();
  std::vector<std::string> forms;
  for (const auto& [value, holds] : r.held) add_forms(value, forms);
  for (const std::string& value : r.values) add_forms(value, forms);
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
  if (registry.held.contains(value) ||
      std::find(registry.values.begin(), registry.values.end(), value) != registry.values.end())
    return;
  registry.values.emplace_back(value);
  rebuild_forms(registry);
}

KnownSecretHold::KnownSecretHold(std::string value) : value_(std::move(value)) {
  if (value_.size() < kShortestKnownSecret) return;
  std::lock_guard guard(registry.lock);
  if (registry.held[value_]++ > 0) return;
  std::erase(registry.values, value_);
  rebuild_forms(registry);
}

KnownSecretHold::~KnownSecretHold() {
  if (value_.size() < kShortestKnownSecret) return;
  std::lock_guard guard(registry.lock);
  auto held = registry.held.find(value_);
  if (--held->second > 0) return;
  registry.held.erase(held);
  registry.values.push_back(value_);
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
