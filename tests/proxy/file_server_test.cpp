/*
 * Requests files from a small folder tree and compares each whole reply, head and body, with the
 * expected bytes. A file is named by the parameter "filename", from the query or else from the
 * form, in the shape of one folder and one file. A name that breaks the rules or reaches no
 * regular file gets the same fixed refusal, whereas a failed read of an accepted file throws. The
 * fixture creates most of the badly named files for real, so those refusals must come from the
 * name check.
 */
#include "proxy/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "game/browser_http.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TempDir;

// The reply as it goes on the wire.
std::string wire(const HttpResponse& response) { return response_head_text(response) + response.body; }

// A refusal also has status 200. What sets it apart from a served file is its body and the
// no-cache header, where served files may be cached for 3600 s.
const std::string kRefusal =
    "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nInvalid request.";

// A fileserver/ folder in a temporary directory, with files that a name which
// escaped the checks would reach.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() : folder_(dir_.path() / "fileserver") {
    // js/app.js and JS/app.js are meant to be two files, so the tests need a case-sensitive file
    // system. Each file holds its own name, which shows in a reply exactly which one was served.
    for (const char* name : {"js/app.js", "css/style.css", "pages/help.html", "img/logo.png", "js/App.JS",
                             "data/readme", "data/readme.", "js/sub/app.js", "JS/app.js", "js/a.b.c", "js/app.js ",
                             "js/app-1.js"})
      write(folder_ / name, "content of "s + name);
    write(folder_ / "data" / "empty", "");
    // The s suffix keeps all four bytes. As a plain C string the content would end at the zero
    // byte and shrink to "a".
    write(folder_ / "data" / "binary.js", "a\0b\xff"s);
    write(dir_.path() / "scripts" / "x.lua", "outside the folder");
    // js/lib has the shape of a valid name but is a folder, so only the check for a regular file
    // can refuse it.
    fs::create_directories(folder_ / "js" / "lib");
  }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // before anything is served.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  HttpResponse serve(const std::string& target, const std::optional<FormParams>& form = std::nullopt) const {
    // The folder is passed with its trailing slash, and the requested name follows it directly in
    // the path.
    return file_server_response(parse_uri_ref(target), form, folder_.string() + "/");
  }

  // Sent as a form value, the name needs no URI escaping, so blanks and zero bytes arrive exactly
  // as the test wrote them.
  HttpResponse serve_name(const std::string& name) const {
    return serve("/lanternhop-fileserver", FormParams{{"filename", name}});
  }

  static std::string served(const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 200 \r\nContent-Type: " + contentType + "\r\nCache-Control: max-age=3600\r\n\r\n" + body;
  }

  TempDir dir_;
  fs::path folder_;
};

TEST_F(FileServerTest, ServesTheFileWithTheTypeOfItsCaseSensitiveExtension) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    const char* why;
  } cases[] = {
      {"js/app.js", "text/javascript; charset=UTF-8", "content of js/app.js", "script"},
      {"css/style.css", "text/css; charset=UTF-8", "content of css/style.css", "style sheet"},
      {"pages/help.html", "text/html; charset=UTF-8", "content of pages/help.html", "page"},
      {"img/logo.png", "text/plain; charset=UTF-8", "content of img/logo.png", "any other extension"},
      {"js/App.JS", "text/plain; charset=UTF-8", "content of js/App.JS", "extensions are case-sensitive"},
      {"data/readme", "text/plain; charset=UTF-8", "content of data/readme", "no extension"},
      {"data/readme.", "text/plain; charset=UTF-8", "content of data/readme.", "a final dot is no extension"},
      {"data/empty", "text/plain; charset=UTF-8", "", "an empty file keeps both headers"},
      {"data/binary.js", "text/javascript; charset=UTF-8", "a\0b\xff"s, "bytes pass unchanged"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(serve_name(c.name)), served(c.contentType, c.body)) << c.why;
}

TEST_F(FileServerTest, RefusesEveryOtherRequestAlike) {
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"../scripts/x.lua", "a dot-dot path, though the file exists"},
      {"js/sub/app.js", "a second folder level"},
      {"JS/app.js", "the folder name is lower-case letters only"},
      {"/js/app.js", "a leading slash"},
      {"js/a.b.c", "more than one dot"},
      {"js/app.js ", "a trailing blank"},
      {"js/app.js\0.css"s, "a zero byte; the part before it names a file"},
      {"js/app-1.js", "a character outside the name's sets"},
      {"js/", "no file part"},
      {"js/lib", "a folder"},
      {"js/missing.js", "no such file"},
      {"", "the empty name"},
  };
  // One expected text for all cases: the reply does not reveal whether a name was malformed, was a
  // folder or did not exist.
  for (const Case& c : cases) EXPECT_EQ(wire(serve_name(c.name)), kRefusal) << c.why;
  // Two near misses at once, "file" in the query and "Filename" in the form. Both point to an
  // existing file, so accepting either would serve it.
  EXPECT_EQ(wire(serve("/lanternhop-fileserver?file=js/app.js", FormParams{{"Filename", "js/app.js"}})), kRefusal)
      << "no parameter named exactly filename";
}

TEST_F(FileServerTest, TheQueryNameWinsOverTheFormName) {
  EXPECT_EQ(wire(serve("/lanternhop-fileserver?filename=js/app.js", FormParams{{"filename", "css/style.css"}})),
            served("text/javascript; charset=UTF-8", "content of js/app.js"));
  // The presence of the query parameter decides, not its success. The form names a file that
  // exists, so falling back to it would show as a served script.
  EXPECT_EQ(wire(serve("/lanternhop-fileserver?filename=js/nothere.js", FormParams{{"filename", "js/app.js"}})),
            kRefusal)
      << "a refused query name is not made good by the form";
}

TEST_F(FileServerTest, SymbolicLinksAreFollowedToWhatTheyName) {
  write(dir_.path() / "elsewhere" / "shared.css", "shared");
  fs::create_directories(folder_ / "links");
  fs::create_symlink(dir_.path() / "elsewhere" / "shared.css", folder_ / "links" / "shared.css");
  fs::create_directory_symlink(dir_.path() / "elsewhere", folder_ / "links" / "folder");
  // The target is never created, so the link itself exists but following it finds nothing.
  fs::create_symlink(dir_.path() / "gone.js", folder_ / "links" / "dangling.js");

  EXPECT_EQ(wire(serve_name("links/shared.css")), served("text/css; charset=UTF-8", "shared"))
      << "a link to a file outside the folder serves that file";
  EXPECT_EQ(wire(serve_name("links/folder")), kRefusal) << "a link to a folder";
  EXPECT_EQ(wire(serve_name("links/dangling.js")), kRefusal) << "a link to nothing";
}

TEST_F(FileServerTest, AFileThatCannotBeReadRaisesItsError) {
  // A regular file to stat whose read fails, even for root.
  fs::create_directories(folder_ / "data");
  // Reading this Linux file from its start means reading address 0 of the process, which is not
  // mapped, so the read fails with EIO. The link's name is valid, so the request passes the checks
  // and fails only at the read.
  fs::create_symlink("/proc/self/mem", folder_ / "data" / "unreadable");
  EXPECT_EQ(testing::error_of([&] { serve_name("data/unreadable"); }),
            "read " + folder_.string() + "/data/unreadable: " + std::generic_category().message(EIO));
}

}  // namespace
}  // namespace lanternhop
