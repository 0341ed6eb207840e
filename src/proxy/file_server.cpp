// File server; relies on the request-parameter lookup, regex_groups and the
// response builders.
#include "proxy/file_server.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/file_bytes.h"
#include "foundation/regex_groups.h"
#include "proxy/request_parameters.h"
#include "proxy/responses.h"

namespace lanternhop {
namespace {

// One folder level, no other slash and at most one dot: the file always lies
// inside the folder.
constexpr const char* kFileNamePattern = "[a-z]+/[A-Za-z_]+\\.?[A-Za-z_]*";

std::string content_type_for(const std::string& name) {
  std::vector<std::vector<std::string>> extension = regex_groups("\\.([A-Za-z_]+)$", name);
  if (!extension.empty()) {
    const std::string& ext = extension.front().front();
    if (ext == "css") return "text/css; charset=UTF-8";
    if (ext == "html") return "text/html; charset=UTF-8";
    if (ext == "js") return "text/javascript; charset=UTF-8";
  }
  return "text/plain; charset=UTF-8";
}

// Follows symbolic links: the folder ships with the program, and a link in it is
// part of what it ships.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

HttpResponse file_server_response(const Uri& uri, const std::optional<FormParams>& formParams,
                                  const std::string& folder) {
  std::optional<std::string> name = request_parameter(uri, formParams, "filename");
  if (!name || !regex_matches_whole(kFileNamePattern, *name) || !is_regular_file(folder + *name))
    return html_response("Invalid request.");
  return custom_response(read_file_bytes(folder + *name),
                         {{"Content-Type", content_type_for(*name)}, {"Cache-Control", "max-age=3600"}});
}

}  // namespace lanternhop
