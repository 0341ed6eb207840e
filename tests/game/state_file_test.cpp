/*
 * Checks how named state files are read, written and updated; each holds one map of strings as a
 * line of text. Every test gets its own base directory through LANTERNHOP_DIRECTORY, and the files
 * land in its state subdirectory. The two directions are checked apart as well as together:
 * file_text shows the raw bytes a write left behind, and put plants raw bytes for a read to parse.
 * The remaining tests cover refused names, racing updates and an update whose change throws.
 */
#include "game/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

class StateFileTest : public ::testing::Test {
 protected:
  fs::path state_path(const std::string& name) const { return base_.path() / "state" / name; }
  std::string file_text(const std::string& name) const {
    std::ifstream in(state_path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(base_.path() / "state");
    std::ofstream(state_path(name), std::ios::binary) << text;
  }

  TempDir base_;
  // Must stay below base_: members are initialised in declaration order, and this one takes its
  // value from base_.
  ScopedEnv directory_{"LANTERNHOP_DIRECTORY", base_.str().c_str()};
};

TEST_F(StateFileTest, MissingFileReadsEmptyAndAnEmptyMapIsWrittenAsFromListNothing) {
  ConsoleCapture console;
  EXPECT_TRUE(read_state_file("chat-Somebody.state").empty());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"INFO: State file chat-Somebody.state does not already exist."});
  write_state_file("chat-Somebody.state", text_form(StateSet{}));
  EXPECT_EQ(file_text("chat-Somebody.state"), "fromList []\n");
  EXPECT_EQ(fs::directory_iterator(base_.path() / "state")->path().filename(), "chat-Somebody.state")
      << "no temporary file is left";
}

TEST_F(StateFileTest, EscapesSurviveTheRoundTrip) {
  // The literal is split after \xE9 because C++ would otherwise take the 5 as a further hex digit.
  // The written form has the same problem and solves it with \&: \233\&5 keeps the 5 out of the
  // number, and \SO\&H keeps byte 14 from reading as \SOH, which is byte 1.
  const std::string value = "\"\\\n\xE9" "5\x0EH";
  write_state_file("chat-A.state", text_form(StateSet{{"k", value}, {"l", "\xE9\xEA"}}));
  EXPECT_EQ(file_text("chat-A.state"), "fromList [(\"k\",\"\\\"\\\\\\n\\233\\&5\\SO\\&H\"),(\"l\",\"\\233\\234\")]\n");
  EXPECT_EQ(read_state_file("chat-A.state"), (StateSet{{"k", value}, {"l", "\xE9\xEA"}}));
}

TEST_F(StateFileTest, KeysAreWrittenInByteOrder) {
  StateSet map;
  // By byte value B (0x42) comes before a (0x61), and a.b before ab because the dot (0x2E) is
  // below b (0x62).
  for (const char* key : {"b", "a.b", "B", "ab"}) map[key] = "1";
  write_state_file("chat-A.state", text_form(map));
  EXPECT_EQ(file_text("chat-A.state"), "fromList [(\"B\",\"1\"),(\"a.b\",\"1\"),(\"ab\",\"1\"),(\"b\",\"1\")]\n");
}

TEST_F(StateFileTest, ReadsTheWrittenFormLoosely) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"fromList [(\"a\",\"1\"),(\"b\",\"2\")]", "without the final line feed"},
      {"fromList [(\"a\", \"1\"), (\"b\", \"2\")]\n", "blanks after the commas"},
      {"fromList [(\"a\",\"0\"),(\"b\",\"2\"),(\"a\",\"1\")]\n", "the last of a repeated key wins"},
  };
  for (const auto& c : cases) {
    put("chat-A.state", c.text);
    EXPECT_EQ(read_state_file("chat-A.state"), (StateSet{{"a", "1"}, {"b", "2"}})) << c.why;
  }
}

TEST_F(StateFileTest, ATextThatIsNoStringMapRaises) {
  // An empty file is an error, unlike a missing one, which reads as an empty map. The others fail
  // on an unquoted value, a second final line feed and the absent fromList.
  for (const char* text : {"", "fromList [(\"a\",1)]", "fromList []\n\n", "[(\"a\",\"1\")]"}) {
    put("chat-A.state", text);
    EXPECT_THROW(read_state_file("chat-A.state"), LanternhopException) << text;
  }
}

TEST_F(StateFileTest, UnsafeNamesAreRefusedBeforeAnyFileIsTouched) {
  EXPECT_EQ(chat_state_file_name("Hero Of Loathing"), "chat-Hero Of Loathing.state");
  // The length 3 is needed for the last name: without it the string would end at the zero byte and
  // be the harmless name a.
  for (const std::string& character : {std::string(""), std::string(".x"), std::string("../../etc/passwd"),
                                       std::string("a\0b", 3)})
    EXPECT_THROW(chat_state_file_name(character), LanternhopException);
  EXPECT_THROW(read_state_file("../state-1.json"), LanternhopException);
  EXPECT_THROW(write_state_file("x/y", "t"), LanternhopException);
  EXPECT_FALSE(fs::exists(base_.path() / "state" / "x"));
}

// Without the file's lock two read-change-write cycles would interleave and the
// later write would drop the earlier change.
TEST_F(StateFileTest, UpdatesOfOneFileFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // The keys t * 100 + i never collide, since i stays below 10 (thread 7 writes 700 to 709).
      // So 8 threads with 10 keys each must leave exactly 80 entries, and a smaller count means a
      // lost update.
      for (int i = 0; i < 10; ++i)
        update_state_file("chat-A.state", [&](StateSet& map) { map[std::to_string(t * 100 + i)] = "1"; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_state_file("chat-A.state").size(), 80u);
}

TEST_F(StateFileTest, AFailedChangeLeavesTheFileAlone) {
  write_state_file("chat-A.state", "fromList [(\"a\",\"1\")]");
  EXPECT_THROW(update_state_file("chat-A.state",
                                 [](StateSet& map) {
                                   // The map is emptied before the throw, so writing it back in
                                   // spite of the exception would show as an empty file.
                                   map.clear();
                                   throw std::runtime_error("script error");
                                 }),
               std::runtime_error);
  EXPECT_EQ(read_state_file("chat-A.state"), (StateSet{{"a", "1"}}));
}

}  // namespace
}  // namespace lanternhop
