#include "Logging/PageLog.h"

#include <utility>
#include <vector>

#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Logging {

namespace {

// The session map's entry, read the way every state reader reads it.
void requireSessionEntry(const Qel::RefType& ref, const std::string& name) {
  if (!ref.stateValid) Qel::consoleLine("State invalid while logging and trying to get session state");
  auto cell = Qel::getStateRefChecked(ref).get();
  // Looked at in place: the state is not copied to see whether it holds one name.
  enum class Found { NoState, NoEntry, Entry };
  Found found = cell->modify([&](const std::optional<Qel::SessionState>& state) {
    if (!state) return Found::NoState;
    return state->maps.session.count(name) ? Found::Entry : Found::NoEntry;
  });
  if (found == Found::NoState) throw Qel::InternalError("No session state loaded while logging");
  if (found == Found::NoEntry) throw Qel::InternalError("Missing session state while logging: " + name);
}

}  // namespace

std::string printedSnapshot(const Qel::StateMaps& maps) {
  // Only the stored kinds; the request and session maps stay out of the log.
  std::string out = "[(\"character\",";
  Qel::showsPrec(out, 0, maps.character);
  out += "),(\"ascension\",";
  Qel::showsPrec(out, 0, maps.ascension);
  out += "),(\"day\",";
  Qel::showsPrec(out, 0, maps.day);
  out += ")]";
  return out;
}

Qel::DbParams pageloadColumns(LogItem&& item) {
  if (!item.statebefore || !item.stateafter) throw Qel::InternalError("Invalid state while logging");
  if (!item.sessionid) throw Qel::InternalError("No session id while logging");
  Qel::DbParams columns;
  columns.reserve(10);
  columns.emplace_back(Qel::show(item.time));
  columns.emplace_back(std::move(item.statusbefore));
  columns.emplace_back(std::move(item.statusafter));
  columns.emplace_back(printedSnapshot(*item.statebefore));
  columns.emplace_back(printedSnapshot(*item.stateafter));
  columns.emplace_back(std::move(*item.sessionid));
  columns.emplace_back(Qel::show(item.requestedurl));
  if (item.parameters) {
    std::string printed;
    Qel::showsMasked(printed, *item.parameters);
    item.parameters.reset();  // a large form post is held once, printed
    columns.emplace_back(std::move(printed));
  } else {
    columns.emplace_back(std::nullopt);
  }
  columns.emplace_back(Qel::show(item.retrievedurl));
  columns.emplace_back(std::move(item.pagetext));
  return columns;
}

void writelog(const Qel::RefType& ref, std::string statusbefore, Qel::ZonedTime time, StateSnapshot statebefore,
              Qel::Uri requestedurl, std::optional<Qel::FormParams> parameters, Qel::Uri retrievedurl,
              std::string pagetext, std::string statusafter, StateSnapshot stateafter) {
  // Only their presence matters: a row needs a loaded character and run.
  requireSessionEntry(ref, "character");
  requireSessionEntry(ref, "ascension number");
  LogItem item{std::move(time),         std::move(statusbefore),
               std::move(statusafter),  std::move(statebefore),
               std::move(stateafter),   Qel::getPHPSESSID(Qel::refConnection(ref).connCookie),
               std::move(requestedurl), std::move(parameters),
               std::move(retrievedurl), std::move(pagetext)};
  insert_pageload(ref, std::move(item));
}

void insert_pageload(const Qel::RefType& ref, LogItem item) {
  // shared_ptr keeps the job copyable (DbJob is a std::function) without copying the page.
  auto pending = std::make_shared<LogItem>(std::move(item));
  // Named from the status before the page, so the row goes to the log of the run the
  // page was loaded in, also when the page ended the game session (a logout) and the
  // session's status now reads as logged out.
  Qel::refSessionData(ref).logDbJob(pending->statusbefore, [pending](Qel::DbHandle db) {
    Qel::dbExec(db, kInsertPageload, pageloadColumns(std::move(*pending)));
  });
}

}  // namespace Logging
