/*
 * Starts chromedriver as a child process and opens a WebDriver session on it, which launches the
 * browser with a fixed set of flags. The constructor's steps depend on their order: the programs
 * are looked up, the directories made, the driver started, its port read from what it prints, and
 * only then the session requested on that port. Once the driver runs, a failed start is reported
 * with the end of its output, since the cause often shows only there.
 */
#include "support/headless_chromium.h"

#include <stdexcept>

#include "foundation/json_value.h"
#include "foundation/program_search.h"
#include "foundation/regex_groups.h"

namespace lanternhop::testing {
namespace {

// This machine runs as root and its network is closed: no sandbox, no GPU, and
// nothing that would reach out on its own.
const std::vector<std::string> kChromiumFlags = {
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
};

// The end of what the driver and the browser printed, for an error message.
std::string driver_said(const ChildProcess& driver) {
  // Error output goes last, so it is the part that survives when the text is cut to its final 4000
  // bytes.
  std::string said = driver.output() + driver.error_output();
  constexpr std::size_t kTail = 4000;
  if (said.size() > kTail) said = "…" + said.substr(said.size() - kTail);
  return "\nchromedriver printed:\n" + said;
}

}  // namespace

// With both programs absent the text begins "chromium and chromedriver not found on PATH"; with
// one absent it names just that one.
std::optional<std::string> HeadlessChromium::missing_programs() {
  std::string missing;
  for (const char* program : {"chromium", "chromedriver"})
    if (!find_program_on_path(program)) missing += std::string(missing.empty() ? "" : " and ") + program;
  if (missing.empty()) return std::nullopt;
  return missing + " not found on PATH (scripts/install-deps.sh installs Debian's chromium and chromium-driver)";
}

// When this throws, the destructor does not run, but the members already built are still
// destroyed, so a driver that was started does not outlive the failure.
HeadlessChromium::HeadlessChromium() {
  if (std::optional<std::string> missing = missing_programs()) throw std::runtime_error(*missing);
  std::filesystem::path home = profile_.path() / "home";
  std::filesystem::path profile = profile_.path() / "profile";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory(profile);

  // Chromium keeps crash reports and certificate stores under the home directory:
  // a home of its own keeps the tester's clean.
  driver_.emplace("chromedriver", std::vector<std::string>{"--port=0"},
                  ChildProcess::EnvironmentChanges{
                      {"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
  // With --port=0 the driver picks its own port, so this printed line is where the number comes
  // from.
  std::optional<std::string> started = driver_->wait_for_line("started successfully on port", kBrowserWait);
  // "on port 41233" gives port[0][0] = "41233". A line that never came leaves the list empty, so a
  // timeout and an unreadable line end in the same error.
  auto port = started ? regex_groups("on port ([0-9]+)", *started) : std::vector<std::vector<std::string>>{};
  if (port.empty()) throw std::runtime_error("chromedriver did not start" + driver_said(*driver_));

  JsonValue::Array arguments;
  for (const std::string& flag : kChromiumFlags) arguments.emplace_back(flag);
  arguments.emplace_back("--user-data-dir=" + profile.string());
  JsonValue::Object chrome_options = {{"binary", *find_program_on_path("chromium")}, {"args", arguments}};
  // An implicit wait of 0 makes an element lookup answer at once instead of retrying until the
  // element appears.
  JsonValue::Object timeouts = {{"pageLoad", kBrowserWait.count()}, {"script", kBrowserWait.count()}, {"implicit", 0}};
  JsonValue::Object capabilities = {{"browserName", "chrome"},
                                    {"pageLoadStrategy", "normal"},
                                    {"timeouts", timeouts},
                                    {"goog:chromeOptions", chrome_options}};
  try {
    session_.emplace(std::stoi(port[0][0]), JsonValue(capabilities));
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what() + driver_said(*driver_));
  }
}

HeadlessChromium::~HeadlessChromium() = default;

}  // namespace lanternhop::testing
