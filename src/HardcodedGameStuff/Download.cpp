/*
 * Fetches data files over HTTP, mirror first, and cuts the text into lines and tab-separated
 * fields. Each fetch passes through fetch_data_url, where a test fetcher can take the network's
 * place. The lines and fields are views into the caller's text, so that text must outlive them.
 */
#include "HardcodedGameStuff/Download.h"

#include <cstring>
#include <mutex>

#include "Qel/HttpLowlevel.h"
#include "Qel/OneShot.h"
#include "Qel/Util.h"

namespace HardcodedGameStuff {

namespace {

struct FetcherSlot {
  std::mutex mutex;
  DataFetcher fetcher;
};

FetcherSlot& fetcherSlot() {
  static auto* slot = new FetcherSlot();  // never freed: fetch threads may outlive statics
  return *slot;
}

std::string fetchFromNetwork(const std::string& url) {
  Qel::UpstreamReply reply = Qel::doHTTPreq(
      Qel::makeFormRequest(Qel::versionString(), std::nullopt, Qel::mkuri(url), std::nullopt, true));
  if (reply.statusCode.size() != 3 || reply.statusCode[0] != '2')
    throw Qel::SystemError("HTTP status " + reply.statusCode + " while loading " + url);
  return std::move(reply.body);
}

}  // namespace

void set_data_fetcher_for_testing(DataFetcher fetcher) {
  FetcherSlot& slot = fetcherSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.fetcher = std::move(fetcher);
}

std::string fetch_data_url(const std::string& url) {
  DataFetcher fetcher;
  {
    FetcherSlot& slot = fetcherSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Copied out so that the fetch itself, which may take long, runs without the lock.
    fetcher = slot.fetcher;
  }
  return fetcher ? fetcher(url) : fetchFromNetwork(url);
}

std::string load_data_file(const std::string& sourceUrl, const std::string& mirrorUrl) {
  try {
    return fetch_data_url(mirrorUrl);
  } catch (const std::exception& e) {
    Qel::consoleLine("load_data_file exception: " + Qel::printedError(e));
  }
  // Outside the try block, so an error from the source reaches the caller.
  return fetch_data_url(sourceUrl);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    lines.push_back(text.substr(pos, end - pos));
    // Steps past the line feed. For "a\n" pos becomes 2, the text's size, and the loop ends with
    // one line; "a\n\nb" gives "a", "" and "b".
    pos = end + 1;
  }
  return lines;
}

bool is_data_line(std::string_view line) { return !line.empty() && line.front() != '#'; }

namespace {

void splitTabFieldsInto(std::string_view line, Row& fields) {
  fields.clear();
  size_t pos = 0;
  while (pos < line.size()) {
    const void* tab = std::memchr(line.data() + pos, '\t', line.size() - pos);
    if (!tab) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(tab) - line.data());
    fields.push_back(line.substr(pos, at - pos));
    pos = at + 1;
  }
  // The rest after the last tab, even when empty: "a\t" leaves pos at 2 and gives "a" and "". An
  // empty line gives one empty field.
  fields.push_back(line.substr(pos));
}

}  // namespace

Row split_tab_fields(std::string_view line) {
  Row fields;
  splitTabFieldsInto(line, fields);
  return fields;
}

void for_each_data_row(std::string_view text, const std::string& fileName,
                       const std::function<void(const Row&)>& f) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty()) throw Qel::InternalError("Empty data file: " + fileName);
  Row row;  // reused: one allocation for the whole file
  // Starts at 1 because the first line is dropped whatever it holds; a file of that line alone
  // yields no rows and raises nothing.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!is_data_line(lines[i])) continue;
    splitTabFieldsInto(lines[i], row);
    f(row);
  }
}

}  // namespace HardcodedGameStuff
