#include "HardcodedGameStuff/MessageBox.h"

#include <cstring>
#include <optional>

namespace HardcodedGameStuff {

namespace {

constexpr std::string_view kLayoutText = "<div style='overflow: auto'><center><table";
constexpr std::string_view kEndMark = "</body></html>";

// Start of the last occurrence of `needle` in `hay`, searching backwards from the end:
// the end mark of a real page is found in its last bytes.
std::optional<size_t> lastOccurrence(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::nullopt;
  const char first = needle.front();
  size_t limit = hay.size() - needle.size() + 1;  // candidates are [0, limit)
  while (limit > 0) {
    const void* hit = ::memrchr(hay.data(), first, limit);
    if (!hit) return std::nullopt;
    size_t at = static_cast<const char*>(hit) - hay.data();
    if (std::memcmp(hay.data() + at, needle.data(), needle.size()) == 0) return at;
    limit = at;
  }
  return std::nullopt;
}

// Start of the last occurrence of `needle` that begins in [from, before), scanning
// forward with memmem (fast on long texts where the needle sits near the front).
std::optional<size_t> lastOccurrenceBefore(std::string_view hay, std::string_view needle, size_t from,
                                           size_t before) {
  std::optional<size_t> found;
  size_t pos = from;
  while (pos < before) {
    // Only occurrences that start before `before` count; they end by before + size.
    size_t window = std::min(hay.size(), before - 1 + needle.size()) - pos;
    const void* hit = ::memmem(hay.data() + pos, window, needle.data(), needle.size());
    if (!hit) break;
    size_t at = static_cast<const char*>(hit) - hay.data();
    found = at;
    pos = at + 1;
  }
  return found;
}

}  // namespace

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
  // Group 4 is the last end mark; group 1 is as long as it can be: the layout text's
  // last occurrence that starts after byte 0 and leaves a byte before that end mark.
  std::optional<size_t> layoutAt;
  if (auto endAt = lastOccurrence(page, kEndMark); endAt && *endAt > kLayoutText.size()) {
    size_t before = *endAt - kLayoutText.size();  // a start < before leaves a byte for group 3
    layoutAt = lastOccurrenceBefore(page, kLayoutText, 1, before);
  }

  std::string out;
  if (layoutAt) {
    constexpr std::string_view open = "<center><table width=95%><tr><td><pre style=\"color: ";
    constexpr std::string_view close = "</pre></td></tr></table></center><br>";
    out.reserve(page.size() + open.size() + colour.size() + message.size() + close.size() + 2);
    out.append(page.substr(0, *layoutAt));
    out.append(open).append(colour).append("\">").append(message).append(close);
    out.append(page.substr(*layoutAt));
  } else {
    constexpr std::string_view open = "<pre style=\"color: ";
    out.reserve(page.size() + open.size() + colour.size() + message.size() + 8);
    out.append(open).append(colour).append("\">").append(message).append("</pre>");
    out.append(page);
  }
  return out;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

}  // namespace HardcodedGameStuff
