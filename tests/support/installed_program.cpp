// The program's temporary installation and its start with a clean environment.
#include "support/installed_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "game/socket.h"
#include "support/shipped_resources.h"
#include "support/test_browser.h"

extern char** environ;

namespace lanternhop::testing {
namespace fs = std::filesystem;

InstalledProgram::InstalledProgram(Contents contents) {
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(resources());
  fs::path program = dir_.path() / "bin" / "lanternhop";
  // A link is quicker than a copy of a large executable; a copy serves across file systems.
  std::error_code not_linked;
  fs::create_hard_link(LANTERNHOP_PROGRAM, program, not_linked);
  if (not_linked) fs::copy_file(LANTERNHOP_PROGRAM, program);
  if (contents == Contents::Shipped) {
    // Not the checkout's cache/ or logs/, which a run of the program there may have left.
    for (const char* folder : {"scripts", "fileserver"})
      fs::copy(shipped_resources() / folder, resources() / folder, fs::copy_options::recursive);
  }
}

std::unique_ptr<ChildProcess> InstalledProgram::start(std::vector<std::string> arguments,
                                                      const ChildProcess::EnvironmentChanges& environment,
                                                      ChildProcess::Setup setup) const {
  ChildProcess::EnvironmentChanges changes;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("LANTERNHOP_", 0) == 0) changes[text.substr(0, text.find('='))] = std::nullopt;
  }
  changes["LANTERNHOP_DIRECTORY"] = data_directory().string();
  changes["LANTERNHOP_LAUNCH_BROWSER"] = "0";
  // Port 1 of the loopback: a probe or login that a test did not point anywhere is
  // refused at once instead of reaching the real game.
  changes["LANTERNHOP_BUILTIN_SERVER_URL"] = "http://127.0.0.1:1/";
  for (const auto& [name, value] : environment) changes[name] = value;
  return std::make_unique<ChildProcess>((dir_.path() / "bin" / "lanternhop").string(), std::move(arguments), changes,
                                        std::move(setup));
}

int free_loopback_port() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) raise_system_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) raise_system_error("bind");
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    raise_system_error("getsockname");
  return ntohs(address.sin_port);
}

bool wait_until_alive(const ChildProcess& program, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (program.wait_for_exit(std::chrono::milliseconds(0))) return false;
    try {
      std::string reply = TestBrowser::exchange(port, "GET /lanternhop-test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (reply_body(reply) == "Lanternhop is alive.") return true;
    } catch (const std::system_error&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<ChildProcess::ExitStatus> finish(ChildProcess& program, std::chrono::milliseconds timeout) {
  std::optional<ChildProcess::ExitStatus> status = program.wait_for_exit(timeout);
  // An ended program keeps its status; this only waits for the streams to close.
  if (status) program.terminate();
  return status;
}

std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace lanternhop::testing
