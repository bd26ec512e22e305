// BenchPage: the page-like text the benchmarks feed through the system: rows of a game
// page repeated to the size asked for.
#pragma once

#include <cstddef>
#include <string>

inline std::string benchPageText(size_t bytes) {
  std::string page;
  page.reserve(bytes);
  while (page.size() < bytes) page += "<tr><td class=small>You gain 12 Muscleboundness.</td></tr>\n";
  page.resize(bytes);
  return page;
}
