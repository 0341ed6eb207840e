/*
 * Checks which table each chat reply ends up in and what is stored there. Logging a reply does not
 * touch the database: it hands actions to a queue, which the fixture replaces with a plain vector.
 * The tests log replies, run the collected actions against an in-memory database and read the
 * tables back as lines of text. Console output is compared as well, since unrecognized messages
 * and errors leave a line there. The last tests make the queue itself refuse, to show how far such
 * an error spreads.
 */
#include "foundation/chat_log_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/database_access.h"
#include "foundation/sqlite_binding.h"
#include "support/console_capture.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;

// Every row of the chat-log tables as "table|column|column...", table by table.
std::vector<std::string> chat_rows(Database& db) {
  // The order of this list is the order of the result, so rows are grouped by table and not by
  // arrival. Within a table idx gives the order of insertion, except in public, which is sorted by
  // mid.
  const std::pair<const char*, const char*> queries[] = {
      {"private", "SELECT time, playerid, msg, rawjson FROM private ORDER BY idx"},
      {"public", "SELECT mid, time, channel, playerid, msg, rawjson FROM public ORDER BY mid"},
      {"other", "SELECT time, msg, rawjson FROM other ORDER BY idx"},
      {"unrecognized", "SELECT rawjson FROM unrecognized ORDER BY idx"},
      {"oldchat", "SELECT text FROM oldchat ORDER BY idx"},
  };
  std::vector<std::string> rows;
  for (const auto& [table, sql] : queries) {
    for (const ResultRow& row : db_query(db, sql)) {
      std::string line = table;
      // A database null shows as the word NULL, while an empty text shows as nothing after the
      // bar, as in "oldchat|".
      for (const ResultValue& value : row) line += "|" + value.text().value_or("NULL");
      rows.push_back(line);
    }
  }
  return rows;
}

// A chat-log database in memory and a context whose chat-log queue collects the
// actions, so a test runs them when it chooses.
class ChatLogWriterTest : public ::testing::Test {
 protected:
  // The tables have to exist before any action runs. The queue function keeps a pointer to the
  // fixture and only stores what it gets, so nothing is written until log_and_read runs the
  // actions.
  ChatLogWriterTest() : db_(sqlite::open(":memory:")) {
    for (const char* create : kChatLogTables) db_exec(db_, create);
    ref_.globalRefs.queueChatLogAction = [this](DatabaseAction action) { queued_.push_back(std::move(action)); };
  }

  // All replies are logged before the first action runs, so a message repeated in a later reply is
  // queued while the table is still empty.
  std::vector<std::string> log_and_read(const std::vector<std::string>& replies) {
    for (const std::string& reply : replies) log_chat_response(ref_, reply);
    for (DatabaseAction& action : queued_) action(db_);
    // Without this a second call would run the earlier actions again.
    queued_.clear();
    return chat_rows(db_);
  }

  Database db_;
  RefType ref_;
  std::vector<DatabaseAction> queued_;
};

// The replies are logged in order; the rows are expected in the order chat_rows gives them, and
// the console lines in the order they were written.
struct ChatCase {
  const char* why;
  std::vector<std::string> replies;
  std::vector<std::string> rows;
  std::vector<std::string> console;
};

// The cases show a ladder. A private message needs time, msg and who.id, and a public one also mid
// and channel. If one of those extra parts is missing, a message with a string type, a time and a
// text still fits other. Failing that, it goes to unrecognized with a warning. A reply without a
// usable msgs array is stored whole in oldchat, with no warning.
TEST_F(ChatLogWriterTest, RepliesLeaveTheirRows) {
  const std::string html = "<html><body>\xe9</body></html>";
  // The rawjson column holds the message written anew, not the bytes received: 4.2e1 becomes 42,
  // 1.0e3 becomes 1000 and 0.05 becomes 5.0e-2. Time is rounded to the even neighbour, so 12.5
  // gives 12 and 13.5 gives 14. The mid values "77" and 77 count as the same key, and the first
  // message stays. In the case with many times, the rejected "1369 " is the fifth message but the
  // last row, because chat_rows reads unrecognized after other.
  const ChatCase cases[] = {
      {"an empty body is kept whole", {""}, {"oldchat|"}, {}},
      {"a page that is not JSON is kept whole", {html}, {"oldchat|" + html}, {}},
      {"an object without msgs is kept whole", {"{}"}, {"oldchat|{}"}, {}},
      {"msgs that is not an array is kept whole", {R"({"msgs":{}})"}, {R"(oldchat|{"msgs":{}})"}, {}},
      {"a top-level array is not a reply", {R"([{"type":"event"}])"}, {R"(oldchat|[{"type":"event"}])"}, {}},
      {"no messages, no rows, no lines", {R"({"msgs":[]})"}, {}, {}},
      {"a private message",
       {R"({"msgs":[{"type":"private","time":1369,"msg":"hi","who":{"id":7,"name":"x"}}]})"},
       {R"(private|1369|7|hi|{"type":"private","time":1369,"msg":"hi","who":{"id":7,"name":"x"}})"},
       {}},
      {"a non-object element is skipped, the next one kept",
       {R"({"msgs":["hello",{"type":"event","time":"5","msg":"m"}]})"},
       {R"(other|5|m|{"type":"event","time":"5","msg":"m"})"},
       {"WARNING: unrecognized chat message"}},
      {"private without who.id falls back to other",
       {R"({"msgs":[{"type":"private","time":1,"msg":"a","who":{"name":"x"}}]})"},
       {R"(other|1|a|{"type":"private","time":1,"msg":"a","who":{"name":"x"}})"},
       {}},
      {"private without time is unrecognized",
       {R"({"msgs":[{"type":"private","msg":"a","who":{"id":1}}]})"},
       {R"(unrecognized|{"type":"private","msg":"a","who":{"id":1}})"},
       {"WARNING: unrecognized chat type"}},
      {"public lacking channel falls back to other",
       {R"({"msgs":[{"type":"public","mid":9,"time":2,"msg":"b","who":{"id":3}}]})"},
       {R"(other|2|b|{"type":"public","mid":9,"time":2,"msg":"b","who":{"id":3}})"},
       {}},
      {"the type is compared case-sensitively",
       {R"({"msgs":[{"type":"Public","mid":9,"time":2,"msg":"b","channel":"c","who":{"id":3}}]})"},
       {R"(other|2|b|{"type":"Public","mid":9,"time":2,"msg":"b","channel":"c","who":{"id":3}})"},
       {}},
      {"a numeric type is unrecognized even with time and text",
       {R"({"msgs":[{"type":1,"time":2,"msg":"b"}]})"},
       {R"(unrecognized|{"type":1,"time":2,"msg":"b"})"},
       {"WARNING: unrecognized chat type"}},
      {"a message without type is unrecognized",
       {R"({"msgs":[{"time":2,"msg":"b"}]})"},
       {R"(unrecognized|{"time":2,"msg":"b"})"},
       {"WARNING: unrecognized chat type"}},
      {"the same public message in two replies is stored once",
       {R"({"msgs":[{"type":"public","mid":"77","time":3,"msg":"first","channel":"clan","who":{"id":"4"}}]})",
        R"({"msgs":[{"type":"public","mid":77,"time":4,"msg":"second","channel":"clan","who":{"id":4}}]})"},
       {R"(public|77|3|clan|4|first|{"type":"public","mid":"77","time":3,"msg":"first","channel":"clan","who":{"id":"4"}})"},
       {}},
      {"numeric times round half to even; strings of digits read, with a trailing blank not",
       {R"({"msgs":[{"type":"e","time":12.5,"msg":"a"},{"type":"e","time":13.5,"msg":"b"},)"
        R"({"type":"e","time":"1369","msg":"c"},{"type":"e","time":" 42","msg":"d"},)"
        R"({"type":"e","time":"1369 ","msg":"e"},{"type":"e","time":4.2e1,"msg":"f"}]})"},
       {R"(other|12|a|{"type":"e","time":12.5,"msg":"a"})", R"(other|14|b|{"type":"e","time":13.5,"msg":"b"})",
        R"(other|1369|c|{"type":"e","time":"1369","msg":"c"})", R"(other|42|d|{"type":"e","time":" 42","msg":"d"})",
        R"(other|42|f|{"type":"e","time":42,"msg":"f"})", R"(unrecognized|{"type":"e","time":"1369 ","msg":"e"})"},
       {"WARNING: unrecognized chat type"}},
      {"rawjson is compact, integral numbers plain, small ones in exponent form",
       {"{ \"msgs\" : [ { \"type\" : \"e\", \"time\" : 1.0e3, \"msg\" : \"a/b\", \"x\" : [ 0.05 , true, null ] } "
        "] }"},
       {R"(other|1000|a/b|{"type":"e","time":1000,"msg":"a/b","x":[5.0e-2,true,null]})"},
       {}},
      {"UTF-8 bytes pass through; a \\u escape becomes one byte",
       {"{\"msgs\":[{\"type\":\"e\",\"time\":1,\"msg\":\"caf\xc3\xa9 \\u00e9\"}]}"},
       {"other|1|caf\xc3\xa9 \xe9|{\"type\":\"e\",\"time\":1,\"msg\":\"caf\xc3\xa9 \xe9\"}"},
       {}},
  };
  for (const ChatCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The fixture is made once for the whole table of cases, so rows of the previous case would
    // otherwise turn up in the next result.
    for (const char* table : {"private", "public", "other", "unrecognized", "oldchat"})
      db_exec(db_, std::string("DELETE FROM ") + table + ";");
    // Made anew for each case, so that the lines compared below belong to this case alone.
    ConsoleCapture console;
    // This has to come before the console is read, because logging the replies is what writes the
    // warnings.
    EXPECT_EQ(log_and_read(c.replies), c.rows);
    EXPECT_EQ(console.lines(), c.console);
  }
}

// Both numbers arrive as JSON strings. Reading the columns as text would look the same for either
// storage type, so the test asks SQLite itself with typeof.
TEST_F(ChatLogWriterTest, IntegersAreStoredAsIntegers) {
  log_and_read({R"({"msgs":[{"type":"private","time":"1369","msg":"hi","who":{"id":"-7"}}]})"});
  auto rows = db_query(db_, "SELECT typeof(time), typeof(playerid), playerid FROM private");
  // Stops the test if the row is missing, since the checks below index it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].text(), "integer");
  EXPECT_EQ(rows[0][1].text(), "integer");
  EXPECT_EQ(rows[0][2].text(), "-7");
}

// A queue that refuses one action shows that an error in one message stays with it.
TEST_F(ChatLogWriterTest, AnErrorInOneMessageLeavesTheOthers) {
  int calls = 0;
  // Replaces the fixture's queue but still fills the same vector, so log_and_read works unchanged.
  // The first call throws before anything is stored, and the second is accepted.
  ref_.globalRefs.queueChatLogAction = [&](DatabaseAction action) {
    if (++calls == 1) throw std::runtime_error("queue refused");
    queued_.push_back(std::move(action));
  };
  ConsoleCapture console;
  auto rows = log_and_read({R"({"msgs":[{"type":"e","time":1,"msg":"a"},{"type":"e","time":2,"msg":"b"}]})"});
  // Each message is queued by its own call, so the refusal costs only the message with time 1.
  EXPECT_EQ(rows, std::vector<std::string>{R"(other|2|b|{"type":"e","time":2,"msg":"b"})"});
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: handle_msg exception: queue refused"});
}

TEST_F(ChatLogWriterTest, NeverRaisesToItsCaller) {
  // This queue takes nothing at all. The body is not JSON, so it is not split into messages, and
  // the error arises while the reply is handled as a whole, unlike in the test above.
  ref_.globalRefs.queueChatLogAction = [](DatabaseAction) { throw std::runtime_error("queue refused"); };
  EXPECT_NO_THROW(log_chat_response(ref_, "not json"));
}

}  // namespace
}  // namespace lanternhop
