// The addresses of the outside services the program reaches besides the game: the
// program author's web service, the game-data repository and the fax bot's host.
// None has a built-in value; each is a setting read anew on every call.
#pragma once

#include <string>

namespace lanternhop {

inline constexpr const char* kAuthorHostSetting = "LANTERNHOP_AUTHOR_HOST";
inline constexpr const char* kDatafileRepositorySetting = "LANTERNHOP_DATAFILE_REPOSITORY";
inline constexpr const char* kFaxbotHostSetting = "LANTERNHOP_FAXBOT_HOST";

// LANTERNHOP_AUTHOR_HOST (scheme and host, "http://example.org") followed by
// `path` ("/dor/mallprices.json"). An unset or empty setting raises InternalError
// naming it; nothing else is checked.
std::string author_service_url(const std::string& path);

// LANTERNHOP_DATAFILE_REPOSITORY (a base address ending in "/") followed by the
// file name. Unset or empty: InternalError naming the setting.
std::string datafile_repository_url(const std::string& fileName);

// LANTERNHOP_FAXBOT_HOST (scheme and host) followed by `path`. Unset or empty:
// InternalError naming the setting.
std::string faxbot_url(const std::string& path);

}  // namespace lanternhop
