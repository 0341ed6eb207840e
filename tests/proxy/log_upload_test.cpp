#include "proxy/log_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/lanternhop_exception.h"
#include "foundation/uri_query.h"
#include "support/compressed_bytes.h"
#include "support/console_capture.h"
#include "support/error_of.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using testing::base64_decode;
using testing::ConsoleCapture;
using testing::error_of;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::gunzip_bytes;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef";
// The ten digits and 26 letters make 36 characters, and 0123 brings them to the 40 that a log ID
// needs.
const std::string kId = "0123456789abcdefghijklmnopqrstuvwxyz0123";  // 40 characters

// Creates the directories and hands back the path in one expression, so that this happens in the
// initializer list, before the working directory is changed.
const fs::path& with_parsed_directory(const TempDir& dir) {
  fs::create_directories(dir.path() / "logs" / "parsed");
  return dir.path();
}

// The parsed-log path is relative, so each test works in a fresh working directory;
// the author's service is a loopback fake.
class LogUploadTest : public ::testing::Test {
 protected:
  // The order of the members matters: the directory must exist before it is entered, and the
  // server must be running before its address goes into the environment.
  LogUploadTest() : cwd_(with_parsed_directory(dir_)), author_("LANTERNHOP_AUTHOR_HOST", server_.url("").c_str()) {}

  // The returned function holds its own copy of the result and notes the path it was given, so a
  // test can check that the parser got the right file.
  ParselogRunFn parse_giving(ParsedLog result) {
    return [this, result](const std::string& path) {
      parsedPath_ = path;
      return result;
    };
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  FakeGameServer server_;
  ScopedEnv author_;
  std::string parsedPath_;
};

TEST_F(LogUploadTest, TheSummaryIsStoredAndSentGzippedAndBase64Encoded) {
  // A character above 127 shows that the summary goes out as UTF-8.
  const std::string json = "{\"turns\":[1,2,3],\"name\":\"Ren\xE9\"}";
  server_.push_reply(FakeReply::ok("ok logid: " + kId));
  ConsoleCapture console;
  std::string page =
      upload_parsed_log("cache/files/copy.sqlite3", "Ann-3", parse_giving({json, LogInfo{12345, "Ann", 3, kKey}}));

  const std::string viewer = server_.url("/dor/viewlog?logid=" + kId);
  EXPECT_EQ(page, "<html><body><p>Log uploaded to server with ID: <tt>" + kId +
                      "</tt></p><p>Link to view log: <a href=\"" + viewer + "\">" + viewer + "</a></p></body></html>");
  EXPECT_EQ(parsedPath_, "cache/files/copy.sqlite3");
  // The single byte E9 is 233, which UTF-8 splits into two: C0 plus 233 / 64 = 3 gives C3, and 80
  // plus the remainder 41 (hex 29) gives A9.
  const std::string utf8 = "{\"turns\":[1,2,3],\"name\":\"Ren\xC3\xA9\"}";
  EXPECT_EQ(read_file("logs/parsed/parsed-log-Ann-3.json"), utf8);

  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/lanternhop/ascension-log");
  FormParams form = form_decode_pairs(request.body);
  // Must hold before form[5] is used, as indexing beyond the end of a vector is undefined.
  ASSERT_EQ(form.size(), 6u);
  const std::string encoded = form[5].second;
  // Compressed bytes are not worth pinning, so the value is taken out and the remaining form
  // compared in one piece, order included; the value is unpacked separately.
  form[5].second.clear();
  EXPECT_EQ(form, (FormParams{{"action", "store"},
                              {"playerid", "12345"},
                              {"secretkey", kKey},
                              {"charactername", "Ann"},
                              {"ascensionnumber", "3"},
                              {"base64gzippedjsonlog", ""}}));
  EXPECT_EQ(form[5].first, "base64gzippedjsonlog");
  std::string gzipped = base64_decode(encoded);  // raises on line breaks or another alphabet
  EXPECT_EQ(gzipped.substr(0, 3), "\x1f\x8b\x08") << "a gzip member, deflated";
  EXPECT_EQ(gunzip_bytes(gzipped), utf8);

  // The printed information leaves out the secret key, the fourth member of LogInfo.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"Just (12345,\"Ann\",3)", "ret: ok logid: " + kId}));
}

TEST_F(LogUploadTest, OnlyExactlyOneWholeLogIdCountsAsAnUpload) {
  const std::string failed = "??? Failed to upload parsed log ???";
  struct Case {
    std::string reply;
    std::string id;  // empty: the failure message
    const char* why;
  } cases[] = {
      {"ok logid: " + kId, kId, "one id"},
      {"<p>stored</p>\nlogid: " + kId + "\nthanks", kId, "the id anywhere in the body"},
      {"ok logid: " + kId.substr(0, 39) + "X", "", "39 characters before one outside the set"},
      {"logid: " + kId + " logid: " + kId, "", "two ids"},
      {"error: database down", "", "no id at all"},
      {"ok logid: " + std::string(40, 'A'), "", "capitals are outside the set"},
  };
  // An ID counts only if a run of 40 allowed characters follows the label. In the third row the X
  // ends the run at 39, so there is no match, and nothing shorter is accepted.
  for (const Case& c : cases) {
    server_.push_reply(FakeReply::ok(c.reply));
    ConsoleCapture console;
    std::string page = upload_parsed_log("copy", "Ann-3", parse_giving({"[1]", LogInfo{1, "Ann", 3, kKey}}));
    if (c.id.empty()) {
      EXPECT_EQ(page, failed) << c.why;
    } else {
      EXPECT_NE(page.find("<tt>" + c.id + "</tt>"), std::string::npos) << c.why;
    }
    // The service's reply is printed in the failing rows too, where the page itself gives no
    // reason.
    EXPECT_TRUE(console.contains("ret: " + c.reply)) << c.why;
  }
}

TEST_F(LogUploadTest, WithoutLogInformationNothingIsWrittenOrSent) {
  // The parser does return a summary here; the missing log information alone decides that it is
  // neither stored nor sent.
  ConsoleCapture console;
  EXPECT_EQ(upload_parsed_log("copy", "Ann-3", parse_giving({"{\"a\":1}", std::nullopt})),
            "Log parsing error: No ascension turns found");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"Nothing"});
  EXPECT_FALSE(fs::exists("logs/parsed/parsed-log-Ann-3.json"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LogUploadTest, AFailedScriptWithLogInformationUploadsTheEmptySummary) {
  server_.push_reply(FakeReply::ok("logid: " + kId));
  upload_parsed_log("copy", "Ann-3", parse_giving({"", LogInfo{-7, "A \"quoted\" name", 3, kKey}}));
  EXPECT_EQ(read_file("logs/parsed/parsed-log-Ann-3.json"), "");
  ASSERT_EQ(server_.requests().size(), 1u);
  FormParams form = form_decode_pairs(server_.requests()[0].body);
  EXPECT_EQ(form[1].second, "-7");
  EXPECT_EQ(form[3].second, "A \"quoted\" name");
  // Empty text still makes a gzip member with header and trailer, so the field is not empty, and
  // unpacking it gives back the empty summary.
  EXPECT_EQ(gunzip_bytes(base64_decode(form[5].second)), "");
}

TEST_F(LogUploadTest, TheKeyNeverReachesTheConsole) {
  server_.push_reply(FakeReply::ok("logid: " + kId));
  ConsoleCapture console;
  upload_parsed_log("copy", "Ann-3", parse_giving({"[]", LogInfo{-7, "A \"quoted\" name", 3, kKey}}));
  ASSERT_FALSE(console.lines().empty());
  // Quotes inside the name are escaped, so the printed name keeps clear limits.
  EXPECT_EQ(console.lines()[0], "Just (-7,\"A \\\"quoted\\\" name\",3)");
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(LogUploadTest, AnUnsetAuthorHostIsNamedInTheError) {
  // Built after the fixture's own setting, this one hides the fake's address for the rest of the
  // test.
  ScopedEnv unset("LANTERNHOP_AUTHOR_HOST", nullptr);
  EXPECT_EQ(error_of([&] {
              upload_parsed_log("copy", "Ann-3", parse_giving({"[]", LogInfo{1, "Ann", 3, kKey}}));
            }),
            "Internal error: LANTERNHOP_AUTHOR_HOST is not set (the address of the program author's web service)");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace lanternhop
