// HardcodedGameStuff/Download: fetching one reference data file, mirror first.
//
// `load_data_file` fetches the mirror copy on the product's web site and falls back to
// the upstream source when that fetch fails; a reply whose status is not 2xx counts
// as a failed fetch, so an error page never stands in for a data file.
// `download_data_file` does this for a tab-separated file of the game-data repository
// and turns its data lines into rows of fields for a row parser.
//
// Every fetch is one one-shot GET with the User-Agent versionString(), through the
// upstream proxy when QUILLMAR_USE_PROXY_SERVER is set, no redirect followed; it fails
// after the one-shot timeout when the server sends nothing (Qel/OneShot.h).
//
// Thread contract: any thread; the fetches block it. The only shared state is the test
// fetcher, behind its own mutex (held only to copy it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HardcodedGameStuff/Addresses.h"

namespace HardcodedGameStuff {

// The fields of one data line; views into the downloaded text, valid while the row
// parser runs.
using Row = std::vector<std::string_view>;
template <class T>
using RowParser = std::function<std::optional<T>(const Row&)>;

// The body of one data-file fetch. Raises the exchange's error, or Qel::SystemError
// "HTTP status <code> while loading <url>" for a reply that is not 2xx.
std::string fetch_data_url(const std::string& url);

// The mirror's text, else (after printing "load_data_file exception: " and the
// mirror's error) the source's; raises the source's error when both fail.
std::string load_data_file(const std::string& sourceUrl, const std::string& mirrorUrl);

// The text split at line feeds; a final line feed starts no further line, a carriage
// return stays on its line. "" has no line.
std::vector<std::string_view> split_lines(std::string_view text);
// True when the line is not empty and does not start with "#".
bool is_data_line(std::string_view line);
// The fields between tabs: n tabs give n + 1 fields, empty ones included.
Row split_tab_fields(std::string_view line);

// Calls `f` with the row of every data line of a downloaded file: the first line is
// dropped, then the lines that are not data lines. A text without any line raises
// InternalError "Empty data file: <fileName>".
void for_each_data_row(std::string_view text, const std::string& fileName,
                       const std::function<void(const Row&)>& f);

// The values the parser accepted, in line order.
template <class T>
std::vector<T> parse_data_rows(std::string_view text, const std::string& fileName, const RowParser<T>& parse) {
  std::vector<T> out;
  for_each_data_row(text, fileName, [&](const Row& row) {
    if (auto v = parse(row)) out.push_back(std::move(*v));
  });
  return out;
}

// Downloads `fileName` from the repository's data folder (mirror first) and parses it.
template <class T>
std::vector<T> download_data_file(const std::string& fileName, const RowParser<T>& parse) {
  std::string text = load_data_file(repository_data_folder_url() + fileName, mirror_folder_url() + fileName);
  return parse_data_rows<T>(text, fileName, parse);
}

// Test hook: every data-file fetch (fetch_data_url) goes to `fetcher` instead of the
// network (a benchmark serves its inputs from memory). An empty function restores the
// network.
using DataFetcher = std::function<std::string(const std::string& url)>;
void set_data_fetcher_for_testing(DataFetcher fetcher);

}  // namespace HardcodedGameStuff
