// The built lanternhop program laid out in a temporary directory the way it runs
// from a build: <dir>/bin/lanternhop beside <dir>/Resources, so a run leaves
// nothing in the checkout. Started as a child process with an environment of the
// test's choosing, none of the tester's own LANTERNHOP_ settings, and its data
// directory inside the temporary directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace lanternhop::testing {

class InstalledProgram {
 public:
  enum class Contents {
    Shipped,  // Resources holds copies of the shipped scripts/ and fileserver/
    Empty,    // Resources is an empty folder
  };

  explicit InstalledProgram(Contents contents = Contents::Shipped);

  const std::filesystem::path& directory() const { return dir_.path(); }
  // The program's working directory.
  std::filesystem::path resources() const { return dir_.path() / "Resources"; }
  // What LANTERNHOP_DIRECTORY names: state files and databases.
  std::filesystem::path data_directory() const { return dir_.path() / "data"; }

  // Starts the program with these arguments on the calling thread (which must
  // outlive the run). Its environment: the test's own without any LANTERNHOP_
  // variable, then LANTERNHOP_DIRECTORY = data_directory(), LANTERNHOP_LAUNCH_BROWSER
  // "0" and LANTERNHOP_BUILTIN_SERVER_URL a loopback address nobody listens on, then
  // `environment` applied over that; with `setup`.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments = {},
                                      const ChildProcess::EnvironmentChanges& environment = {},
                                      ChildProcess::Setup setup = {}) const;

 private:
  TempDir dir_;
};

// A port of 127.0.0.1 that was free a moment ago, for a program told to listen on it.
int free_loopback_port();

// Asks "/lanternhop-test" on the port until the proxy answers that it is alive;
// false when `timeout` passes first or the program has ended.
bool wait_until_alive(const ChildProcess& program, int port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The exit status once the program has ended by itself, with everything it wrote
// read (output() is then complete); nullopt when it still runs after `timeout`.
std::optional<ChildProcess::ExitStatus> finish(ChildProcess& program,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The lines of a program's output, without their line feeds.
std::vector<std::string> output_lines(const std::string& output);

}  // namespace lanternhop::testing
