#include "Qel/SessionStatus.h"

#include "Qel/Api.h"
#include "Qel/Http.h"

#include <functional>
#include <optional>
#include <utility>

namespace Qel {

namespace {

struct StatusGetter : Waiter<std::string>::Source {
  StatusGetter(std::shared_ptr<StatusCell> cell, RefType ref) : cell(std::move(cell)), ref(std::move(ref)) {}
  std::string run() override {
    // `with` puts the content back also when the fetch fails, so absent stays absent.
    return cell->with([&](std::optional<std::string>& status) -> std::string {
      if (!status) {
        StatusFetchFor fetch(cell.get());  // waits for the page this cell follows
        status = getStatus(ref);
      }
      return *status;
    });
  }
  // While a fetch holds the cell, the action runs once it has put its outcome back.
  bool whenReady(std::function<void()>& action) override { return cell->onNextPut(action); }

  std::shared_ptr<StatusCell> cell;
  RefType ref;
};

}  // namespace

std::shared_ptr<Cell<std::shared_ptr<StatusCell>>> newApiStatusCache() {
  return std::make_shared<Cell<std::shared_ptr<StatusCell>>>(
      std::make_shared<StatusCell>(std::optional<std::string>()));
}

std::shared_ptr<StatusCell> renewApiStatusCell(const RefType& ref) {
  auto cell = std::make_shared<StatusCell>(std::optional<std::string>());
  refSessionData(ref).apiStatusCache->write(cell);
  return cell;
}

Waiter<std::string> cachedApiStatusGetter(const RefType& ref) {
  std::shared_ptr<StatusCell> cell = refSessionData(ref).apiStatusCache->read();
  if (!cell) throw InternalError("session has no API status cell");
  return Waiter<std::string>(std::make_shared<StatusGetter>(std::move(cell), ref));
}

}  // namespace Qel
