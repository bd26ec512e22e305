// Qel/RecentList: a table's entries in the order of their last use, most recent first,
// kept to a bound by dropping the oldest entries that are not busy. The upstream
// workers' table (UpstreamWorker.cpp) and the sessions' cache table
// (QuillmarServer/Connections.cpp) each keep one.
//
// Thread contract: none of its own. The owner's lock guards the list and its entries
// across both steps, and `busy` and `drop` run under it.
#pragma once

#include <cstddef>
#include <list>
#include <utility>

namespace Qel {

// Makes `entry` the most recent of `recent`: moved to the front when `listed` (`place`
// is then its position in `recent`), pushed on otherwise. `place` is its position after.
template <class T>
void makeMostRecent(std::list<T>& recent, typename std::list<T>::iterator& place, bool listed, T entry) {
  if (listed)
    recent.splice(recent.begin(), recent, place);
  else
    recent.push_front(std::move(entry));
  place = recent.begin();
}

// While `recent` holds more than `most`, its oldest entries for which `busy` is false
// leave it, each after `drop` has run on it. The front entry (the one just used) always
// stays, and so do busy ones: the list then holds more than `most` until they are free.
template <class T, class Busy, class Drop>
void dropOldestIdle(std::list<T>& recent, size_t most, Busy&& busy, Drop&& drop) {
  // From the oldest on; never the front one.
  for (auto it = recent.end(); recent.size() > most && --it != recent.begin();) {
    if (busy(*it)) continue;
    drop(*it);
    it = recent.erase(it);
  }
}

}  // namespace Qel
