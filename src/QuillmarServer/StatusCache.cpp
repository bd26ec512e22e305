#include "QuillmarServer/StatusCache.h"

#include "Qel/Api.h"
#include "Qel/Http.h"

#include <functional>
#include <memory>
#include <utility>

namespace QuillmarServer {

namespace {

struct StatusGetter : Qel::Waiter<std::string>::Source {
  StatusGetter(std::shared_ptr<Qel::StatusCell> cell, Qel::RefType ref) : cell(std::move(cell)), ref(std::move(ref)) {}
  std::string run() override {
    // `with` puts the content back also when the fetch fails, so absent stays absent.
    return cell->with([&](std::optional<std::string>& status) -> std::string {
      if (!status) {
        Qel::StatusFetchFor fetch(cell.get());  // waits for the page this cell follows
        status = Qel::getStatus(ref);
      }
      return *status;
    });
  }
  // While a fetch holds the cell, the action runs once it has put its outcome back.
  bool whenReady(std::function<void()>& action) override { return cell->onNextPut(action); }

  std::shared_ptr<Qel::StatusCell> cell;
  Qel::RefType ref;
};

}  // namespace

Qel::Waiter<std::string> cachedApiStatusGetter(const Qel::RefType& ref) {
  std::shared_ptr<Qel::StatusCell> cell = Qel::refSessionData(ref).apiStatusCache->read();
  if (!cell) throw Qel::InternalError("session has no API status cell");
  return Qel::Waiter<std::string>(std::make_shared<StatusGetter>(std::move(cell), ref));
}

}  // namespace QuillmarServer
