// Headless Chromium for end-to-end tests: Debian's chromedriver started as a child
// process on a free loopback port, a new empty browser profile (and home) in a
// temporary directory, and one WebDriver session. The browser talks to loopback
// ports directly, without a proxy. Everything ends with the object, also on the way
// out of a failing test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/web_driver.h"

namespace lanternhop::testing {

class HeadlessChromium {
 public:
  // Why the browser cannot run here ("chromium is not installed"), or nullopt when
  // chromium and chromedriver are both on PATH. For GTEST_SKIP.
  static std::optional<std::string> missing_programs();

  // Returns with the browser open on a blank page. Raises std::runtime_error, with
  // what chromedriver printed, when the driver or the browser does not start.
  HeadlessChromium();
  // Ends the session (the browser quits), then the driver and whatever of the
  // browser is left, then removes the profile.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  WebDriverSession& browser() { return *session_; }
  // The driver's process; the browser runs in its process group.
  const ChildProcess& driver() const { return *driver_; }
  // The temporary directory of the browser's profile and home.
  const std::filesystem::path& directory() const { return profile_.path(); }

 private:
  // In this order, so that they end in the reverse one: the profile outlives every
  // process that may write to it.
  TempDir profile_;
  std::optional<ChildProcess> driver_;
  std::optional<WebDriverSession> session_;
};

}  // namespace lanternhop::testing
