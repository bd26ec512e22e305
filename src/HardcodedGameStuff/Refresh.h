// HardcodedGameStuff/Refresh: when the reference-data cache is old, and the refresh
// that downloads the sources and rewrites the six cache files (CacheFiles.h).
//
// `check_data_files` reads the clock once and decides from the two stamps: nothing
// happens while "cache/data/last_update" holds a stamp of this program version younger
// than a day, or while "cache/data/last_attempt" holds one younger than two hours.
// Otherwise it prints "Downloading data files..." (no usable update stamp) or
// "Updating data files... [<age>s old]", writes the attempt stamp, and refreshes: the
// nine downloads one after another, each followed at once by writing the file it
// feeds. Success writes the update stamp (with the check's time) and prints "Data
// files updated."; any error of the refresh prints "Failed to update data files: " and
// the error, and the update stamp becomes "failed". The files of the steps before a
// failure are new, those after it keep their old content.
//
// Threads: the server's start-up thread runs the check and waits for it; every page
// request starts it on a thread of its own and does not wait. One refresh runs at a
// time in the process: a check that finds another check running returns at once,
// without reading anything.
//
// Thread contract: any thread. The check holds the refresh lock (taken with try_lock)
// for its whole run, downloads included; nothing else is locked meanwhile. Readers of
// the cache files take no lock: each file is replaced whole.
//
// Failures: the refresh's own errors never leave the check. What lies outside it does:
// a stamp file that exists but cannot be read, "cache/data/" that cannot be created,
// and writing the attempt stamp or "failed". Those raise Qel::SystemError from
// check_data_files; the caller's thread body reports them.
#pragma once

#include <vector>

#include "HardcodedGameStuff/ItemsRecipes.h"
#include "Qel/Time.h"

namespace HardcodedGameStuff {

constexpr Qel::Duration kUpdateStampLifetime{86400LL * 1000 * 1000};  // a day
constexpr Qel::Duration kAttemptStampLifetime{7200LL * 1000 * 1000};  // two hours

// The entry point: update_data_files_if_old with the time the clock gives now.
void check_data_files();
// The stamp tests, the messages and the protected refresh, for the check's time `now`.
void update_data_files_if_old(Qel::UtcTime now);
// The refresh itself: download_itemdescs, then parse_data_files. Errors go to the
// caller.
void update_data_files();
// "itemdescs.txt" (mirror first), its (item id, item name) rows in file order.
std::vector<ItemDesc> download_itemdescs();
// The other steps, in order: items, recipes, semi-rares, choice spoilers, pulverize
// groups, fax-bot monster list.
void parse_data_files(const std::vector<ItemDesc>& items);

// Test hook: the clock check_data_files reads; an empty function restores the system
// clock.
void set_data_files_clock_for_testing(Qel::Clock clock);

}  // namespace HardcodedGameStuff
