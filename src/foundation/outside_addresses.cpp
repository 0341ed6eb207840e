// Outside service addresses from their LANTERNHOP_ settings.
#include "foundation/outside_addresses.h"

#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

std::string setting_value(const char* name, const char* what) {
  std::optional<std::string> value = lookup_env(name);
  // An empty value is refused like an unset one, since it would otherwise yield an address that is
  // only the path, with no host in it.
  if (!value || value->empty())
    throw LanternhopException::Internal(std::string(name) + " is not set (the address of " + what + ")");
  return *value;
}

}  // namespace

std::string author_service_url(const std::string& path) {
  return setting_value(kAuthorHostSetting, "the program author's web service") + path;
}

// Nothing is put between the two parts, so the setting must bring its own final "/": without it, a
// base ending in "data" and the file "x.txt" would give "datax.txt".
std::string datafile_repository_url(const std::string& fileName) {
  return setting_value(kDatafileRepositorySetting, "the game-data file repository") + fileName;
}

std::string faxbot_url(const std::string& path) {
  return setting_value(kFaxbotHostSetting, "the fax bot's web host") + path;
}

}  // namespace lanternhop
