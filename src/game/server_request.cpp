// The one decision between a connection and a requester over an item: the first fill
// of the item's fate slot wins, so writing and withdrawing can never both happen.
#include "game/server_request.h"

namespace lanternhop {

bool claim_for_writing(const ServerRequest& item) {
  item.fate.fill(ItemFate::Written);
  return item.fate.wait() == ItemFate::Written;
}

bool is_withdrawn(const ServerRequest& item) {
  return item.fate.is_filled() && item.fate.wait() == ItemFate::Withdrawn;
}

bool withdraw(const OneShot<ItemFate>& fate, const OneShot<ServerReply>& replySlot, std::exception_ptr error) {
  if (!fate.fill(ItemFate::Withdrawn)) return fate.wait() == ItemFate::Withdrawn;
  replySlot.fail(std::move(error));
  return true;
}

}  // namespace lanternhop
