// The link to the program's troubleshooting page that error pages and the error
// texts of script page loads end with; one text for every layer that shows it.
#pragma once

namespace lanternhop {

inline constexpr const char* kTroubleshootingLink =
    "<br><br>{&nbsp;<a href=\"/lanternhop-troubleshooting\">Click here for lanternhop troubleshooting.</a>&nbsp;}";

}  // namespace lanternhop
