/*
 * Checks which names may be used for a file inside a directory: the predicate is run over a table
 * of names, and the raising check is tried with one accepted and one refused name.
 */
#include "foundation/safe_file_name.h"

#include <gtest/gtest.h>

#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

TEST(SafeFileNameTest, RefusesNamesThatLeaveOrHideTheirFile) {
  struct Case {
    // A std::string and not a C string, because the row with the NUL needs its full length of 3;
    // cut to "a" it would be an accepted name.
    std::string name;
    bool safe;
    const char* why;
  } cases[] = {
      {"chat-Hero Of Loathing.state", true, "blanks are fine"},
      {"chat-caf\xE9.state", true, "bytes above 127 are fine"},
      {"Hero..x", true, "dots inside are fine"},
      {"", false, "empty names the directory itself"},
      {".", false, "the directory itself"},
      {"..", false, "the parent directory"},
      {".hidden", false, "a leading dot hides the file"},
      {"a/../../etc", false, "a slash leaves the directory"},
      {std::string("a\0b", 3), false, "NUL cuts the path short in the system call"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_file_name(c.name), c.safe) << c.why;
}

TEST(SafeFileNameTest, CheckRaisesWithTheNameShown) {
  EXPECT_NO_THROW(require_safe_file_name("chat-Hero.state"));
  try {
    require_safe_file_name("../x");
    FAIL();
  } catch (const LanternhopException& e) {
    // The refused name is shown quoted in the message, so an empty or odd one can still be
    // recognised in a log.
    EXPECT_EQ(e.text(), "Internal error: Unsafe file name: \"../x\"");
  }
}

}  // namespace
}  // namespace lanternhop
