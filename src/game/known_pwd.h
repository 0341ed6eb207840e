// Tells the masking of log lines (known_secrets.h) each pwd the game hands out, as
// it comes in: in the status (held for as long as its session is), and in the
// pages' links and forms, so that a pwd is hidden even where no name stands before it.
#pragma once

#include <memory>
#include <string_view>

#include "foundation/json_value.h"
#include "foundation/known_secrets.h"

namespace lanternhop {

// A hold that keeps the pwd of a status object ({"status": {"pwd": "..."}}) known;
// nullptr when it has none.
std::shared_ptr<const KnownSecretHold> hold_status_pwd(const JsonValue& status);

// Every pwd a page shows as "pwd=" or name=pwd value= followed by the 32 hex
// digits of one. Costs one search of the page for "pwd".
void remember_page_pwds(std::string_view page);

}  // namespace lanternhop
