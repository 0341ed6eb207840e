// The shipped update-datafiles.lua and parselog.lua, run by the real engine over a
// small set of downloaded files and a small planted log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/database_access.h"
#include "foundation/md5_hex.h"
#include "foundation/page_load_writer.h"
#include "foundation/text_form.h"
#include "scripting/datafile_script.h"
#include "scripting/logparse_script.h"
#include "scripting/script_data_files.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/lua_test_state.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;
using testing::write_file;
using testing::ConsoleCapture;
using testing::error_of;
using testing::install_shipped_script;
using testing::LuaTestState;
using testing::ScopedWorkingDirectory;
using testing::shipped_script;
using testing::TempDir;

// Fixture for running the real update-datafiles.lua in a fresh directory. The script reads
// cache/files and writes cache/data through relative paths. The two registered readers let Lua
// code in lua_ ask for the converted groups and spoilers, so a test can check both the file's
// bytes and what a script would see of them.
class UpdateDatafilesScriptTest : public ::testing::Test {
 protected:
  // The body runs after in_work_ has been built, so the relative directories below are created
  // inside work_ and not where the test program was started.
  UpdateDatafilesScriptTest() : in_work_(work_.path()) {
    std::filesystem::create_directories("cache/files");
    // The output directory has to exist before a run: the script's writer does not create it, as
    // AFileThatCannotBeWrittenFailsTheRun shows by removing it.
    std::filesystem::create_directories("cache/data");
    install_shipped_script(work_.path(), "update-datafiles.lua");
    lua_.register_function("get_fallback_choicespoilers", get_fallback_choicespoilers);
    lua_.register_function("get_pulverize_groups", get_pulverize_groups);
  }

  // Must stay above in_work_: members are built in declaration order and in_work_ is given
  // work_.path(). Destruction runs the other way round, so in_work_ ends while the directory still
  // exists.
  TempDir work_;
  ScopedWorkingDirectory in_work_;
  LuaTestState lua_;
  ConsoleCapture console_;
};

// A version line, comments, equipment of every slot, and rows that name no slot.
constexpr const char* kItems =
    "1\n"
    "# id\tname\tdescid\timage\tuse\taccess\tautosell\n"
    "1\tseal-clubbing club\t123\tclub.gif\tweapon\tt,d\t1\n"
    "2\thelmet turtle\t456\tturtle.gif\that\tt,d\t5\n"
    "3\told sweatpants\t789\tpants.gif\tpants\tt,d\t3\n"
    "4\tcocktail onion\t111\tonion.gif\tfood, usable\tt,d\t5\n"
    "5\tMr. Accessory\t222\tmracc.gif\taccessory\tq\t0\n"
    "6\tcardboard sword\t333\tsword.gif\tweapon\tt,d\t1\n"
    "20\tbuddy bjorn\t444\tbjorn.gif\tcontainer\tt,d\t1\n"
    "7\ttoy crimbot\t555\tbot.gif\tusable, offhand\tt\t1\n"
    "abc\ta row without an id\t0\tx.gif\that\tt\t0\n"
    "2\thelmet turtle\t456\tturtle.gif\that\tt,d\t5\n"
    "9\told shirt\t1\tshirt.gif\tshirt\tt\t1\r\n"
    "\n"
    "   # an indented comment\that\n";

// Runs the script for each input and checks both output files twice: as raw bytes, then through
// the registered readers. In the full table, id 2 is listed twice but comes out once, "usable,
// offhand" still counts as off-hand, the row with id "abc" is dropped, the row ending in \r\n is
// kept, and "food, usable" lands in no group.
TEST_F(UpdateDatafilesScriptTest, WritesBothFilesTheReadersAccept) {
  struct Case {
    const char* why;
    std::optional<std::string> items;  // cache/files/items.txt, or none
    std::string groups_file;
    // The same groups as lua_.view prints them. The reader turns each id list into a set, so [1,6]
    // in the file becomes {1=true,6=true}.
    std::string groups_seen;
  };
  const Case cases[] = {
      {"equipment by slot, each id once and ascending", kItems,
       R"([("hats",[2]),("shirts",[9]),("back items",[20]),("weapons",[1,6]),("off-hand items",[7]),)"
       R"(("pants",[3]),("accessories",[5])])"
       "\n",
       R"({1={items={2=true},label="hats"},2={items={9=true},label="shirts"},3={items={20=true},label="back items"},)"
       R"(4={items={1=true,6=true},label="weapons"},5={items={7=true},label="off-hand items"},)"
       R"(6={items={3=true},label="pants"},7={items={5=true},label="accessories"}})"},
      {"no download at all", std::nullopt, "[]\n", "{}"},
      {"an error page stored in place of the table", "<html><body>404 Not Found</body></html>\n", "[]\n", "{}"},
  };
  for (const Case& c : cases) {
    // The cases share one directory. Without this, the case with no download would read the table
    // left by the first case; removing a file that is not there is no error.
    std::filesystem::remove("cache/files/items.txt");
    if (c.items) write_file("cache/files/items.txt", *c.items);
    run_update_datafiles_script();
    // Expecting "[]\n" in the later cases also proves that a run replaces the filled file of the
    // case before it and does not keep old groups.
    EXPECT_EQ(read_file(kPulverizeGroupsPath), c.groups_file) << c.why;
    EXPECT_EQ(lua_.view("get_pulverize_groups()"), c.groups_seen) << c.why;
    // No case plants anything but items.txt, so the spoilers stay an empty list, but their file
    // must still be written.
    EXPECT_EQ(read_file(kChoiceSpoilersPath), "[]\n") << c.why;
    EXPECT_EQ(lua_.view("get_fallback_choicespoilers()"), "{}") << c.why;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("cache/data"))
      left.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order, so the names are sorted before they are
    // compared with the exact list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"choice-spoilers", "pulverize-groups"}))
        << c.why << ": no temporary left";
  }
  // Checked once after the loop, so it covers all three runs: a missing or unusable download
  // prints nothing either.
  EXPECT_TRUE(console_.lines().empty());
}

// The rows of items.txt are all live at once while the script groups them, about
// eight times the text in Lua: a table many times the game's own takes two thirds
// of the allowance here, and the garbage of reading it comes on top.
TEST_F(UpdateDatafilesScriptTest, ALargeItemsTableWhoseRowsFitTheAllowanceIsConverted) {
  constexpr std::size_t kItemsBytes = 1000000;
  const char* const uses[] = {"hat", "shirt", "container", "weapon", "offhand", "pants", "accessory", "food, usable"};
  std::string items = "1\n";
  int equipment = 0;
  // Stops after the row that takes the text to a million bytes or more. The uses rotate by id % 8:
  // id 7 is "food, usable", id 8 is "hat" again, so seven rows of every eight are equipment.
  for (int id = 1; items.size() < kItemsBytes; ++id) {
    const char* use = uses[id % 8];
    // Counts the rows that must end up in a group. The std::string makes this a comparison of
    // text; two char pointers would be compared by address.
    equipment += std::string(use) != "food, usable";
    items += std::to_string(id) + "\titem number " + std::to_string(id) + "\t" + std::to_string(100000000 + id) +
             "\titem" + std::to_string(id) + ".gif\t" + use + "\tt,d\t" + std::to_string(id % 500) + "\n";
  }
  write_file("cache/files/items.txt", items);
  // A separate state with 12 << 20 = 12,582,912 bytes for the conversion alone. Eight times the
  // million bytes of text is about 8 MB, the two thirds mentioned above. Reading the result back
  // happens in lua_, outside this allowance.
  LuaTestState conversion(12u << 20);
  EXPECT_EQ(error_of([&] { conversion.run(shipped_script("update-datafiles.lua")); }), "(no error)");
  // Adds up the ids of all groups. Ids are unique and each row names one slot, so the sum equals
  // the equipment rows written, and a lost row would show. pairs is needed because the ids are the
  // keys of items.
  EXPECT_EQ(lua_.view("(function() local n = 0 for _, group in ipairs(get_pulverize_groups()) do "
                      "for _ in pairs(group.items) do n = n + 1 end end return n end)()"),
            std::to_string(equipment));
}

// With cache/data gone the first write fails, and the failure must reach the caller as an error
// and not be swallowed. The message names choice-spoilers, so that is the first file the run tries
// to write.
TEST_F(UpdateDatafilesScriptTest, AFileThatCannotBeWrittenFailsTheRun) {
  std::filesystem::remove_all("cache/data");
  std::string error = error_of(run_update_datafiles_script);
  // rfind with start position 0 can match only at the beginning, so this tests a prefix. The
  // system's own reason follows it and is checked separately below.
  EXPECT_EQ(error.rfind("Internal error: cannot write cache/data/choice-spoilers: ", 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The script's own writers, called after its run with texts no game data would
// hold all at once; the program's reader must give back every one.
TEST_F(UpdateDatafilesScriptTest, AwkwardTextsSurviveTheRoundTrip) {
  // A C++ raw string, so the backslashes reach Lua, which decodes \195\169 to the two UTF-8 bytes
  // of é. Lua reads at most three digits per escape, so "\1692" is byte 169 and then the digit 2;
  // a numeric escape in the file must not swallow that digit. In Haskell's string notation \SO
  // followed by H would read as \SOH, so byte 14 before an H needs care as well.
  const std::string awkward = R"lua(
    local sent = {
      'quote " and backslash \\ inside', "tab\tline\nfeed\rreturn\7bell", "\14H and \14h and \14",
      "\0\1\2\31\127 controls", "caf\195\169 1", "\195\1692 digit after", "\195\169\195\169", "",
      "\226\130\172 beyond one byte", "lone \233 byte", "\\233 written out", "\\&",
    }
    write_data_file("choice-spoilers", choice_spoilers_text({
      { number = 7, spoilers = sent },
      { number = -3, spoilers = {} },
    }))
    write_data_file("pulverize-groups", pulverize_groups_text({
      { label = 'caf\195\169 "x" \\ \n', items = { 1, 2 } },
    }))
  )lua";
  // The extra code is appended to the script's text and compiled as one chunk, so it can call the
  // script's functions even if they are local. Its two writes replace the files the script itself
  // has just produced. A return at the end of the script would break this, since Lua allows
  // nothing after it in a block.
  run_datafile_script(shipped_script("update-datafiles.lua") + "\n" + awkward);

  std::string spoilers_file = read_file(kChoiceSpoilersPath);
  // The loop variable is unsigned on purpose: where char is signed, bytes from 128 up would be
  // negative and pass the comparison.
  for (unsigned char c : spoilers_file) ASSERT_LT(c, 128) << "the writer writes plain ASCII";
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((read_maybe<std::vector<std::vector<std::pair<std::string, std::string>>>>(spoilers_file)))
      << spoilers_file;

  // What the program hands to scripts: the same bytes, except what its one-byte
  // characters cannot hold (a character beyond 255 is "?") and a byte that was no
  // UTF-8, which comes back as the UTF-8 of its own character.
  EXPECT_EQ(lua_.run(R"lua(
    local expected = {
      'quote " and backslash \\ inside', "tab\tline\nfeed\rreturn\7bell", "\14H and \14h and \14",
      "\0\1\2\31\127 controls", "caf\195\169 1", "\195\1692 digit after", "\195\169\195\169", "",
      "? beyond one byte", "lone \195\169 byte", "\\233 written out", "\\&",
    }
    local got = get_fallback_choicespoilers()
    local wrong = {}
    for i = 1, math.max(#expected, #got[7]) do
      if got[7][i] ~= expected[i] then wrong[#wrong + 1] = i .. ":" .. string.format("%q", tostring(got[7][i])) end
    end
    if next(got[-3]) ~= nil then wrong[#wrong + 1] = "-3 not empty" end
    local groups = get_pulverize_groups()
    if groups[1].label ~= 'caf\195\169 "x" \\ \n' then wrong[#wrong + 1] = "label " .. string.format("%q", groups[1].label) end
    return table.concat(wrong, "; ")
  )lua"),
            "");
}

// One row of a planted page-load log.
struct PlantedRow {
  // UTC text, with or without a fraction of a second; the summary's seconds are worked out from
  // the first and last of these.
  const char* time;
  // The status as JSON text, or nullopt for a page load without one. The turns of a row are the
  // difference between statusAfter and statusBefore.
  std::optional<std::string> statusBefore;
  std::optional<std::string> statusAfter;
  std::string stateAfter;
  // The address asked for, which may differ from retrievedUrl: an adventure.php request can end on
  // fight.php.
  const char* requestedUrl;
  std::optional<std::string> parameters;
  const char* retrievedUrl;
  std::string page;
};

// The numbers are JSON strings here, so the script has to convert them. "ascensions" is 2 while
// the summaries expect ascension 3: the script reports one more than the status gives.
std::string status_json(int turns, const char* pwd = "0f1e2d3c4b5a69788796a5b4c3d2e1f0") {
  return R"({"status":{"playerid":"1234567","name":"Testchar","ascensions":"2","daysthisrun":"3","turnsplayed":")" +
         std::to_string(turns) + R"(","pwd":")" + pwd + R"("},"inventory":{"1":"3"}})";
}

// Builds the state column of a row. Stored values are JSON texts, which is why the key is wrapped
// in quotes. With nullopt the Character set still holds another entry, so the state is not empty,
// only keyless.
std::string state_with(const std::optional<std::string>& logKey) {
  StateStoreValue state;
  state.set(StateSetName::Character)["other"] = "[1,2]";
  if (logKey) state.set(StateSetName::Character)["lanternhop-log-key"] = "\"" + *logKey + "\"";
  // The same name in another set is not the character's key.
  state.set(StateSetName::Ascension)["lanternhop-log-key"] = "\"ffffffff\"";
  return state_text(state);
}

// Fixture for running the real parselog.lua over a database that the test plants itself. A test
// calls plant first, then run_parselog_script on the same file name, and compares the JSON summary
// and the upload details.
class ParselogShippedScriptTest : public ::testing::Test {
 protected:
  ParselogShippedScriptTest() : in_work_(work_.path()) { install_shipped_script(work_.path(), "parselog.lua"); }

  // Creates planted.sqlite3 in the working directory and inserts the rows in the given order.
  // statebefore is keyless in each row, so a log key can come only from a row's stateAfter. An
  // empty list leaves a table without rows.
  void plant(const std::vector<PlantedRow>& rows) {
    Database db = sqlite::open("planted.sqlite3");
    db_exec(db, kPageLoadsTable);
    for (const PlantedRow& row : rows)
      db_exec(db,
              "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
              "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, 's', ?, ?, ?, ?);",
              {row.time, row.statusBefore, row.statusAfter, state_with(std::nullopt), row.stateAfter, row.requestedUrl,
               row.parameters, row.retrievedUrl, row.page});
    // Closed before the script opens the same file by name.
    sqlite::close(db);
  }

  TempDir work_;
  ScopedWorkingDirectory in_work_;
  ConsoleCapture console_;
};

// Five page loads of one ascension, with turns going from 100 to 103. The log key, if given,
// appears only in the last row's state, so the script has to look beyond the first row to find it.
std::vector<PlantedRow> an_ascension(const std::optional<std::string>& logKey) {
  return {
      {"2013-05-01 11:00:00 UTC", status_json(100), status_json(101), state_with(std::nullopt),
       "/adventure.php?snarfblat=100", std::nullopt, "/fight.php",
       "<p>You acquire an item: <b>seal tooth</b></p><p>You gain 15 Meat.</p>"},
      {"2013-05-01 11:00:10.5 UTC", status_json(101), status_json(101), state_with(std::nullopt), "/fight.php",
       R"([("action","attack")])", "/fight.php", "<p>You acquire <b>2 cocktail onions</b></p>"},
      {"2013-05-01 11:01:00 UTC", status_json(101), status_json(101), state_with(std::nullopt),
       "/inventory.php?which=1", std::nullopt, "/inventory.php?which=1", "<html>inventory</html>"},
      {"2013-05-01 11:02:00 UTC", status_json(101), status_json(102), state_with(std::nullopt),
       "/adventure.php?snarfblat=27", std::nullopt, "/choice.php",
       "You gain 1,234 Meat. You acquire an item: <b>seal tooth</b>"},
      {"2013-05-01 11:02:30 UTC", status_json(102), status_json(103), state_with(logKey), "/choice.php",
       R"([("whichchoice","5"),("option","1")])", "/choice.php", "You acquire an effect: <b>Wet</b>"},
  };
}

// Traces the five rows: 15 + 1,234 Meat is 1249, 11:00:00 to 11:02:30 is 150 seconds, and one seal
// tooth from each of two pages makes 2. Snarfblat 27 gets two turns, 101 to 102 on its own page
// and 102 to 103 on the choice after it. Locations are ordered by turns, highest first; items with
// equal counts are ordered by name. The inventory page loses its query.
TEST_F(ParselogShippedScriptTest, SummarisesAnAscensionAndRecordsWhoseItIs) {
  plant(an_ascension("5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b"));
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  // Fights and choices count for the adventure that led to them; effects are no items.
  EXPECT_EQ(parsed.json,
            R"({"ascension":3,"character":"Testchar","days":3,"first_page_time":"2013-05-01 11:00:00 UTC",)"
            R"("items":[{"count":2,"name":"cocktail onions"},{"count":2,"name":"seal tooth"}],)"
            R"("last_page_time":"2013-05-01 11:02:30 UTC",)"
            R"("locations":[{"location":"adventure.php?snarfblat=27","pages":2,"turns":2},)"
            R"({"location":"adventure.php?snarfblat=100","pages":2,"turns":1},)"
            R"({"location":"inventory.php","pages":1,"turns":0}],)"
            R"("meat_gained":1249,"pages":5,"playerid":1234567,"seconds":150,"turns":3})");
  // The key goes into the info as an MD5 digest of the bare text, without the JSON quotes it is
  // stored with.
  EXPECT_EQ(parsed.info, (LogInfo{1234567, "Testchar", 3, md5_hex("5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b")}));
}

// With no key in the Character set the digest is made from the status's pwd. The key planted in
// the Ascension set must not be taken instead.
TEST_F(ParselogShippedScriptTest, ALogFromBeforeTheKeyUsesTheSessionsPwd) {
  plant(an_ascension(std::nullopt));
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  EXPECT_EQ(parsed.info, (LogInfo{1234567, "Testchar", 3, md5_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")}));
}

// Covers three unreadable kinds of status: none, text that is not JSON, and JSON whose "status" is
// a number. Pages, Meat and times are still counted, but the fields that come from the status are
// left out of the JSON and there is no upload info.
TEST_F(ParselogShippedScriptTest, WithoutAReadableStatusTheresNoOneToUploadFor) {
  plant({
      {"2013-05-01 11:00:00 UTC", std::nullopt, std::nullopt, state_with(std::nullopt), "/main.php", std::nullopt,
       "/main.php", "You gain 3 Meat."},
      {"2013-05-01 11:00:01 UTC", std::string("not json"), std::string("{\"status\":1}"), state_with(std::nullopt),
       "/main.php", std::nullopt, "/main.php", ""},
  });
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  EXPECT_EQ(parsed.json,
            R"({"first_page_time":"2013-05-01 11:00:00 UTC","items":{},"last_page_time":"2013-05-01 11:00:01 UTC",)"
            R"("locations":[{"location":"main.php","pages":2,"turns":0}],"meat_gained":3,"pages":2,"seconds":1,)"
            R"("turns":0})");
  EXPECT_EQ(parsed.info, std::nullopt);
}

TEST_F(ParselogShippedScriptTest, CountsTooLongToHoldAreSkippedAndOddMarkupIsReadAsWritten) {
  // 400 nines exceed the largest double, about 1.8e308, so as a Lua number this is infinity. The
  // Meat and the "bars" with this count are dropped, and the 1,000 Meat after them still counts.
  const std::string huge(400, '9');
  // The item names test the markup reading: tags are removed, &nbsp; becomes a space and the ends
  // are trimmed, giving "seal tooth", while the lone < in "a < b" stays. The unclosed <b> before
  // "no count" does not hide the 3 onions, and the name without a closing tag gives no item.
  plant({{"2013-05-01 11:00:00 UTC", std::nullopt, std::nullopt, state_with(std::nullopt), "/fight.php",
          std::nullopt, "/fight.php",
          "You gain " + huge + " Meat. You gain 1,000 Meat. You acquire <b>" + huge + " bars</b>"
          "You acquire an item: <b> <i>seal</i>&nbsp;tooth </b>"
          "You acquire an item: <b>a < b</b>"
          "You acquire <b>no count You acquire <b>3 onions</b>"
          "You acquire an item: <b>never closed"}});
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  EXPECT_EQ(parsed.json,
            R"({"first_page_time":"2013-05-01 11:00:00 UTC",)"
            R"("items":[{"count":3,"name":"onions"},{"count":1,"name":"a < b"},{"count":1,"name":"seal tooth"}],)"
            R"("last_page_time":"2013-05-01 11:00:00 UTC","locations":[{"location":"fight.php","pages":1,"turns":0}],)"
            R"("meat_gained":1000,"pages":1,"seconds":0,"turns":0})");
}

TEST_F(ParselogShippedScriptTest, StatusNumbersBeyondWhatANumberHoldsAreSkipped) {
  // Both values go in unquoted, so the caller decides between a JSON number and, by adding quotes,
  // a JSON string.
  auto status_with = [](const std::string& turns, const std::string& ascensions = "2") {
    return R"({"status":{"playerid":"1234567","name":"Testchar","ascensions":)" + ascensions +
           R"(,"daysthisrun":"3","turnsplayed":)" + turns + R"(,"pwd":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}})";
  };
  // From -1e308 to 1e308 the difference overflows a double. The second row differs by just 1, but
  // its counts start at 10^15 and are refused, although a double holds them exactly. The third row
  // ends at 999999999999999, is accepted and gives the single turn.
  plant({
      {"2013-05-01 11:00:00 UTC", status_with("-1e308", "1e308"), status_with("1e308"), state_with(std::nullopt),
       "/adventure.php?snarfblat=1", std::nullopt, "/fight.php", ""},
      {"2013-05-01 11:00:01 UTC", status_with("\"1000000000000000\""), status_with("\"1000000000000001\""),
       state_with(std::nullopt), "/adventure.php?snarfblat=1", std::nullopt, "/fight.php", ""},
      {"2013-05-01 11:00:02 UTC", status_with("999999999999998"), status_with("999999999999999"),
       state_with(std::nullopt), "/adventure.php?snarfblat=1", std::nullopt, "/fight.php", ""},
  });
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  // Only the last row's turn counts; the first row's ascension count is out of range too.
  EXPECT_EQ(parsed.json,
            R"({"ascension":3,"character":"Testchar","days":3,"first_page_time":"2013-05-01 11:00:00 UTC","items":{},)"
            R"("last_page_time":"2013-05-01 11:00:02 UTC",)"
            R"("locations":[{"location":"adventure.php?snarfblat=1","pages":3,"turns":1}],)"
            R"("meat_gained":0,"pages":3,"playerid":1234567,"seconds":2,"turns":1})");
}

// Without rows there is no first or last page, so the times and seconds are absent, while the
// totals are present as 0. Empty Lua tables come out as {} and not as [].
TEST_F(ParselogShippedScriptTest, AnEmptyLog) {
  plant({});
  ParsedLog parsed = run_parselog_script("planted.sqlite3");
  EXPECT_EQ(parsed.json, R"({"items":{},"locations":{},"meat_gained":0,"pages":0,"turns":0})");
  EXPECT_EQ(parsed.info, std::nullopt);
}

}  // namespace
}  // namespace lanternhop
