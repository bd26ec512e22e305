#include "QuillmarServer/StatusCache.h"

#include "Qel/Api.h"
#include "Qel/Http.h"

namespace QuillmarServer {

Qel::Waiter<std::string> cachedApiStatusGetter(const Qel::RefType& ref) {
  std::shared_ptr<Qel::StatusCell> cell = Qel::refSessionData(ref).apiStatusCache->read();
  if (!cell) throw Qel::InternalError("session has no API status cell");
  return [cell, ref]() -> std::string {
    // `with` puts the content back also when the fetch fails, so absent stays absent.
    return cell->with([&](std::optional<std::string>& status) -> std::string {
      if (!status) {
        Qel::StatusFetchFor fetch(cell.get());  // waits for the page this cell follows
        status = Qel::getStatus(ref);
      }
      return *status;
    });
  };
}

}  // namespace QuillmarServer
