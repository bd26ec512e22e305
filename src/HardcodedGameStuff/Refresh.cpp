/*
 * Decides from two stamp files whether the cached game data is stale and, if so, runs the download
 * and rewrite steps under one process-wide lock. A check takes its time once, for both age tests
 * and for the stamps it writes. The attempt stamp is written before the work and the update stamp
 * after it, which tells a finished refresh from a broken one.
 */
#include "HardcodedGameStuff/Refresh.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Download.h"
#include "HardcodedGameStuff/ScriptLists.h"
#include "Qel/Files.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace HardcodedGameStuff {

namespace {

using Stamp = std::pair<std::string, Qel::UtcTime>;

// Two mutexes, so setting the clock does not wait for a running download.
struct RefreshState {
  std::mutex refresh;  // held for a whole check
  std::mutex clockMutex;
  Qel::Clock clock;
};

RefreshState& refreshState() {
  static auto* state = new RefreshState();  // never freed: checks may run while the process exits
  return *state;
}

Qel::UtcTime checkTime() {
  RefreshState& s = refreshState();
  Qel::Clock clock;
  {
    std::lock_guard<std::mutex> lock(s.clockMutex);
    clock = s.clock;
  }
  // Runs on the copy with the lock released, so a clock that itself sets the clock cannot
  // deadlock.
  return clock ? clock() : Qel::nowUtc();
}

// The stamp in a stamp file; absent when the file is missing, no regular file, or not
// exactly a printed stamp. A file that exists but cannot be read raises.
std::optional<Stamp> readStamp(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> text = Qel::read_file_if_exists(path);
  if (!text) return std::nullopt;  // gone since the test
  return Qel::readMaybeAs<Stamp>(*text);
}

bool youngerThan(const std::optional<Stamp>& stamp, Qel::UtcTime now, Qel::Duration lifetime) {
  // Strict comparison: an attempt stamp exactly 7200 seconds old no longer holds a refresh back.
  return stamp && stamp->first == Qel::versionString() && now - stamp->second < lifetime;
}

}  // namespace

void set_data_files_clock_for_testing(Qel::Clock clock) {
  RefreshState& s = refreshState();
  std::lock_guard<std::mutex> lock(s.clockMutex);
  s.clock = std::move(clock);
}

std::vector<ItemDesc> download_itemdescs() {
  const RowParser<ItemDesc> parse = parse_itemdesc_row;
  return download_data_file("itemdescs.txt", parse);
}

void parse_data_files(const std::vector<ItemDesc>& items) {
  update_items_cache(items);
  update_recipes_cache();
  update_semirares_cache();
  update_choice_spoilers_cache();
  update_pulverize_groups_cache();
  update_faxbot_monsterlist_cache();
}

void update_data_files() { parse_data_files(download_itemdescs()); }

void update_data_files_if_old(Qel::UtcTime now) {
  std::unique_lock<std::mutex> running(refreshState().refresh, std::try_to_lock);
  if (!running.owns_lock()) return;  // another check is deciding or refreshing

  const std::optional<Stamp> updated = readStamp(kUpdateStampFile);
  if (youngerThan(updated, now, kUpdateStampLifetime)) return;
  if (youngerThan(readStamp(kAttemptStampFile), now, kAttemptStampLifetime)) return;

  // A stamp of another version also gets here, so the printed age can be under a day.
  if (updated) {
    Qel::consoleLine("Updating data files... [" + Qel::show(now - updated->second) + " old]");
  } else {
    Qel::consoleLine("Downloading data files...");
  }
  const std::string stamp = Qel::show(Stamp{Qel::versionString(), now});
  // Written first, so a refresh killed midway is not restarted by the next page request.
  write_cache_file(kAttemptStampFile, stamp);
  try {
    update_data_files();
    write_cache_file(kUpdateStampFile, stamp);
    Qel::consoleLine("Data files updated.");
  } catch (const std::exception& e) {
    Qel::consoleLine("Failed to update data files: " + Qel::printedError(e));
    // Does not read as a stamp, so only the attempt stamp delays the retry: after a failed 10:00
    // check, later ones return early until 12:00.
    write_cache_file(kUpdateStampFile, "failed");
  }
}

void check_data_files() { update_data_files_if_old(checkTime()); }

}  // namespace HardcodedGameStuff
