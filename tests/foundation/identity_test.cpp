// md5_hex, version texts, regex_groups, session ids and the autoload list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/custom_autoload.h"
#include "foundation/md5_hex.h"
#include "foundation/program_version.h"
#include "foundation/regex_groups.h"
#include "foundation/request_context.h"
#include "foundation/session_id.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using std::string;
using Groups = std::vector<std::vector<string>>;

TEST(VersionTest, Texts) {
  EXPECT_EQ(program_version(), "3.49-dev");
  EXPECT_EQ(program_version_text(), "lanternhop/3.49-dev");
}

TEST(Md5HexTest, DigestsBytes) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length makes this a text of one zero byte; the bare literal would be the empty
  // text of the first check.
  EXPECT_EQ(md5_hex(string("\0", 1)), "93b885adfe0da089cdf634904fd59f71") << "a zero byte counts";
  EXPECT_EQ(md5_hex("\xFF"), "00594fd4f42ba43fc1ca0427a0576295") << "one byte, not UTF-8";
}

TEST(RegexGroupsTest, Matches) {
  struct Case {
    const char* pattern;
    string subject;
    Groups expected;
    const char* why;
  };
  // Each inner list holds the groups of one match, without the match as a whole. For (a*) on baa
  // the search finds the empty text at 0, moves on by one, takes aa from 1 to 3 and finds the
  // empty text once more at the end.
  Case cases[] = {
      {"a(b)?", "ac", {{""}}, "a group that took no part is the empty text"},
      {"(a|ab)", "abab", {{"ab"}, {"ab"}}, "leftmost-longest: a Perl-style engine stops at a"},
      {"([0-9]+)", "a1b22c", {{"1"}, {"22"}}, "all non-overlapping matches in order"},
      {"[0-9]+", "a1b22", {{}, {}}, "no groups: one empty list per match"},
      {"x(.)y", "x\ny", {{"\n"}}, "a dot matches a line feed"},
      {"^b", "a\nb", {}, "^ only at the start of the whole subject"},
      {"a$", "a\nb", {}, "$ only at the end of the whole subject"},
      {"^a", "aaa", {{}}, "^ does not match again where a later search starts"},
      {"(a*)", "baa", {{""}, {"aa"}, {""}}, "an empty match moves the search on by one"},
      {"q(.)", string("\0q\xE9", 3), {{"\xE9"}}, "a zero byte does not end the subject"},
      {"x([^a])y", string("x\0y", 3), {{string("\0", 1)}}, "a zero byte is a character for brackets"},
      {"^(.+)(<m>)(.+)(</b>)(.*)$", "p<m>q<m>r</b>s", {{"p<m>q", "<m>", "r", "</b>", "s"}},
       "the first group takes the longest text that lets the whole match"},
      {"PHPSESSID=([0-9a-z]+)", "PHPSESSID=abcDEF", {{"abc"}}, "case-sensitive"},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_groups(c.pattern, c.subject), c.expected) << c.why;
}

TEST(RegexGroupsTest, BytesAreCharactersInAnyLocale) {
  // Copied at once, because a later setlocale may overwrite the text the returned pointer refers
  // to.
  string previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // In UTF-8 these two bytes are one character, so an engine that followed the locale would give a
  // single match of both.
  Groups groups = regex_groups("([^a])", "\xC3\xA9");
  // The locale belongs to the whole process, so it goes back before the result is checked.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(groups, (Groups{{"\xC3"}, {"\xA9"}}));
}

TEST(RegexGroupsTest, WholeMatchAndErrors) {
  const char* name = "[a-z]+/[A-Za-z_]+\\.?[A-Za-z_]*";
  EXPECT_TRUE(regex_matches_whole(name, "scripts/file_name.txt"));
  EXPECT_FALSE(regex_matches_whole(name, "scripts/file.txt/x"));
  EXPECT_FALSE(regex_matches_whole(name, "../x/y"));
  EXPECT_TRUE(regex_matches_whole("a|ab", "ab")) << "an alternative that is not the first";
  EXPECT_THROW(regex_groups("(", "x"), std::runtime_error);
  EXPECT_THROW(regex_matches_whole("(", "x"), std::runtime_error) << "an invalid pattern fails at every call";
  // Cut at its zero byte this pattern would be the valid a, which just finds nothing in x; it has
  // to be refused instead.
  EXPECT_THROW(regex_groups(string("a\0b", 3), "x"), std::runtime_error);
}

TEST(RegexGroupsTest, OnePatternFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // The ids of the four threads never overlap (0 to 199, 1000 to 1199 and so on), so a
        // result that strayed from another thread would be counted as wrong.
        string id = std::to_string(t * 1000 + i);
        if (regex_groups("who=([0-9]+)\"", "<a href=\"showplayer.php?who=" + id + "\">") != Groups{{id}}) ++wrong;
        if (!regex_matches_whole("[0-9]+", id)) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SessionIdTest, FromCookie) {
  struct Case {
    std::optional<string> cookie;
    std::optional<string> expected;
    const char* why;
  };
  // The id is the MD5 of the cookie value, and it exists when exactly one value is found. In
  // PHPSESSID=PHPSESSID=abc the first name is followed by a capital P, which cannot start a value,
  // so one match remains.
  Case cases[] = {
      {std::nullopt, std::nullopt, "no cookie"},
      {"", std::nullopt, "no PHPSESSID"},
      {"PHPSESSID=abc123", md5_hex("abc123"), "one value"},
      {"x=1; PHPSESSID=abc123; y=2", md5_hex("abc123"), "among other cookies"},
      {"appPHPSESSID=abc123", md5_hex("abc123"), "not anchored"},
      {"PHPSESSID=abcDEF", md5_hex("abc"), "the leading run of digits and lower-case letters"},
      {"PHPSESSID=ab; PHPSESSID=cd", std::nullopt, "two values: no session id"},
      {"PHPSESSID=", std::nullopt, "an empty value is no match"},
      {"phpsessid=abc", std::nullopt, "case-sensitive name"},
      {"PHPSESSID=PHPSESSID=abc", md5_hex("abc"), "a name with no value before the one with a value"},
      {"PHPSESSID=; PHPSESSID=ab", md5_hex("ab"), "an empty value does not count as a second one"},
      {string("PHPSESSID=ab\0cd", 15), md5_hex("ab"), "a zero byte ends the value"},
      {"PHPSESSID=abc123", md5_hex("abc123"), "the same cookie again"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_cookie(c.cookie), c.expected) << c.why;

  RefType ref;
  ref.otherRefs.connection.cookie = "PHPSESSID=0123456789abcdefghijklmnopqrstuvwxyz";
  // The digest is spelled out here, so this check does not lean on md5_hex as the table above
  // does.
  EXPECT_EQ(connection_session_id(ref), "e9b1713db620f1e3a14b6812de523f4b");
}

// Changes the working directory of the whole process for one scope. It has to be declared after
// the temporary directory it enters, so that it is destroyed first and the process has left that
// directory by the time the other object goes.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(CustomAutoloadTest, ListsLuaEntries) {
  testing::TempDir dir;
  WorkingDirectory cwd(dir.path());
  EXPECT_THROW(custom_autoload_scripts(), std::filesystem::filesystem_error) << "missing directory";
  // This makes the parent directories too, and sub.lua itself is a directory: an entry is listed
  // by its name, whatever it is.
  std::filesystem::create_directories("scripts/custom-autoload/sub.lua");
  // The name .lua has no extension in the sense of std::filesystem::path, so a test on extension()
  // would miss it.
  for (const char* name : {"a.lua", "b.txt", "c.LUA", "d.lua.bak", ".lua"})
    std::ofstream("scripts/custom-autoload/" + string(name)) << "-- x\n";
  std::vector<string> scripts = custom_autoload_scripts();
  // Directory entries come in no set order, so they are sorted for the comparison.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<string>{"custom-autoload/.lua", "custom-autoload/a.lua",
                                          "custom-autoload/sub.lua"}))
      << "every entry whose name ends in .lua, case-sensitive";
}

}  // namespace
}  // namespace lanternhop
