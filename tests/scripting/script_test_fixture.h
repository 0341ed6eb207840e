// A working directory of its own with the script folder, a script context whose
// page loads a ProcessorDouble takes and whose timing log is open there, and a
// way to write scripts; for the tests of request states and script runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/request_context.h"
#include "foundation/text_logs.h"
#include "support/processor_double.h"
#include "support/temp_dir.h"

namespace lanternhop::testing {

class ScriptTestFixture : public ::testing::Test {
 protected:
  ScriptTestFixture() : in_work_(work_.path()) {
    std::filesystem::create_directories("scripts/lanternhop-internal");
    std::filesystem::create_directories("logs/info");
    open_text_logs(ref_.globalRefs, work_.path() / "logs/info");
  }

  // Writes the bytes to `path`, relative to the working directory.
  static void write_script(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A second session of the same process: its own session data, the same records otherwise.
  RefType other_session() const {
    RefType other = ref_;
    other.otherRefs.sessionData = make_session_data(std::chrono::system_clock::now(), nullptr);
    return other;
  }

  TempDir work_;
  ScopedWorkingDirectory in_work_;
  ProcessorDouble processor_;
  RefType ref_ = make_script_context(processor_);
};

}  // namespace lanternhop::testing
