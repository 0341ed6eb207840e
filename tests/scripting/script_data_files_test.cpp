/*
 * Two functions that read cached data files into Lua tables are run against real files in a
 * temporary working directory. A test writes the bytes to the function's relative path, calls it
 * from Lua, and compares the rendered table or the error text. Malformed content, a wrong entry
 * and a missing file each have their own message, and some tests also check what reaches the
 * console. One Lua state can serve many file contents because a call reads its file again.
 */
#include "scripting/script_data_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/console_capture.h"
#include "support/lua_test_state.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::LuaTestState;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

class ScriptDataFilesTest : public ::testing::Test {
 protected:
  // The working directory is changed in the initializer list, before the body runs, so cache/data
  // is created inside the temporary directory and not wherever the tests were started.
  ScriptDataFilesTest() : in_work_(work_.path()) {
    std::filesystem::create_directories("cache/data");
    lua_.register_function("get_fallback_choicespoilers", get_fallback_choicespoilers);
    lua_.register_function("get_pulverize_groups", get_pulverize_groups);
  }
  // Binary mode keeps line feeds and bytes beyond ASCII as given, and truncation removes what a
  // longer earlier case left.
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The order of these members matters. The directory must exist before it is entered, and
  // destruction runs backwards: the state closes, the old working directory comes back, then the
  // directory goes.
  TempDir work_;
  ScopedWorkingDirectory in_work_;
  LuaTestState lua_;
};

// The offending entry follows this prefix, printed as a list of its pairs, so a case that fails
// can name the exact entry it expects.
constexpr const char* kSpoilerError =
    "error: Hostside exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: ";

TEST_F(ScriptDataFilesTest, ChoiceSpoilers) {
  struct Case {
    const char* why;
    std::string file;
    std::string seen;
  };
  // The spoilers are a list written as text inside another list, so they are read twice. From
  // "[\"\\233\"]" the outer reading makes ["\233"], and the inner one makes character 233, which
  // goes to Lua as the UTF-8 bytes C3 A9.
  const Case cases[] = {
      {"an empty list", "[]", "{}"},
      {"one entry", R"([[("choice number","12"),("spoilers","[\"a\"]")]])", R"({12={1="a"}})"},
      {"other pairs are ignored, the first of a repeated name counts",
       R"([[("x","y"),("choice number","1"),("choice number","2"),("spoilers","[\"p\",\"q\"]")]])",
       R"({1={1="p",2="q"}})"},
      {"a later entry with the same number replaces the earlier",
       R"([[("choice number","5"),("spoilers","[\"old\"]")],[("choice number","5"),("spoilers","[]")]])",
       "{5={}}"},
      {"blanks and line breaks between tokens, one line feed at the end",
       "\n [ [ (\"choice number\" , \"7\") ,\n(\"spoilers\",\"[ \\\"a\\\" ]\") ] ]\n", R"({7={1="a"}})"},
      {"characters beyond ASCII reach Lua as UTF-8", R"([[("choice number","3"),("spoilers","[\"\\233\"]")]])",
       "{3={1=\"\xC3\xA9\"}}"},
      {"an entry without spoilers", R"([[("choice number","3")]])",
       kSpoilerError + std::string(R"([("choice number","3")])")},
      {"a choice number that is a word", R"([[("choice number","twelve"),("spoilers","[]")]])",
       kSpoilerError + std::string(R"([("choice number","twelve"),("spoilers","[]")])")},
      {"spoilers that are no list of texts", R"([[("choice number","1"),("spoilers","[1]")]])",
       kSpoilerError + std::string(R"([("choice number","1"),("spoilers","[1]")])")},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    // The path is overwritten for each case, so a result kept from the case before would show up
    // as a mismatch.
    write(kChoiceSpoilersPath, c.file);
    EXPECT_EQ(lua_.view("get_fallback_choicespoilers()"), c.seen) << c.why;
  }
}

TEST_F(ScriptDataFilesTest, PulverizeGroups) {
  struct Case {
    const char* why;
    const char* file;
    const char* seen;
  };
  // Items become keys with the value true, so a script can test membership by index; [123,456]
  // gives 123=true,456=true. The groups themselves stay a sequence, since their order counts.
  const Case cases[] = {
      {"a group without items", R"([("x",[])])", R"({1={items={},label="x"}})"},
      {"groups in file order, items as flags", "[(\"first group\",[123,456]),(\"second group\",[789])]\n",
       R"({1={items={123=true,456=true},label="first group"},2={items={789=true},label="second group"}})"},
      {"the file is read as UTF-8, so its characters are not encoded twice", "[(\"caf\xC3\xA9\",[1])]",
       "{1={items={1=true},label=\"caf\xC3\xA9\"}}"},
  };
  for (const Case& c : cases) {
    write(kPulverizeGroupsPath, c.file);
    EXPECT_EQ(lua_.view("get_pulverize_groups()"), c.seen) << c.why;
  }
}

TEST_F(ScriptDataFilesTest, AFileThatDoesNotReadPrintsItAndFails) {
  // One trailing line feed is what the atomic writer adds; a second is no longer the value.
  const std::string text = "[(\"x\",[1])]\n\n";
  write(kPulverizeGroupsPath, text);
  ConsoleCapture console;
  EXPECT_EQ(lua_.view("get_pulverize_groups()"),
            "error: Hostside exception in get_pulverize_groups: Internal error: Failed to read data file: "
            "cache/data/pulverize-groups");
  // The file's text is one entry of the capture with both its line feeds inside, because it is
  // logged as a single message. The failure is reported twice, once by the reader with the content
  // and once at the Lua boundary.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "=== ERROR ===",
                                 "Error reading data file: cache/data/pulverize-groups",
                                 text,
                                 "=== ERROR ===",
                                 "ERROR: Lua error in get_pulverize_groups: Internal error: Failed to read data "
                                 "file: cache/data/pulverize-groups",
                             }));
}

TEST_F(ScriptDataFilesTest, AMissingFileGivesTheSystemsError) {
  // The expected text is built by the same standard class, so the test doesn't depend on how a
  // platform words ENOENT. The directory exists here, but no file was written into it.
  std::string system_text = std::system_error(ENOENT, std::generic_category(), "open cache/data/choice-spoilers").what();
  ConsoleCapture console;
  EXPECT_EQ(lua_.view("get_fallback_choicespoilers()"),
            "error: Hostside exception in get_fallback_choicespoilers: " + system_text);
}

TEST_F(ScriptDataFilesTest, EachCallReadsTheFileAfresh) {
  // The two contents differ in label and item, so a table kept from the first call would answer
  // "a" again.
  write(kPulverizeGroupsPath, R"([("a",[1])])");
  EXPECT_EQ(lua_.view("get_pulverize_groups()[1].label"), R"("a")");
  write(kPulverizeGroupsPath, R"([("b",[2])])");
  EXPECT_EQ(lua_.view("get_pulverize_groups()[1].label"), R"("b")");
}

}  // namespace
}  // namespace lanternhop
