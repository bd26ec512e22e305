/*
 * Checks API replies when they are fetched and picks typed values out of them later. A reply that
 * is not a JSON object stops the caller at once, while a missing or malformed member becomes a
 * failure stored in its own Fallible, so one bad field does not spoil the others. The field
 * helpers take the "status" object as a Fallible too, and hand its failure on to every field read
 * from it. Status and inventory readers go through the cached text; only the status fetch and the
 * item request ask the server.
 */
#include "Qel/Api.h"

#include <limits>
#include <optional>

#include "Qel/Http.h"
#include "Qel/Printed.h"
#include "Qel/Util.h"

namespace Qel {

namespace {

JsonValue parseStatusObject(std::string_view text) {
  std::optional<JsonValue> v = parseJson(text);
  if (!v || !v->isObject()) throw InternalError("API status text is not a JSON object");
  return std::move(*v);
}

// The failure a Fallible carries, as the failure of a value of another type.
template <class T, class U>
Fallible<T> passFailure(const Fallible<U>& from) {
  // get() raises the stored failure, which is caught here and stored again under the new type.
  // Callers must have seen ok() return false; with a good value the throw at the end is reached.
  try {
    from.get();
  } catch (const InternalError& e) {
    return Fallible<T>(e);
  }
  throw InternalError("passFailure on a value without failure");
}

Fallible<JsonValue> memberObject(const JsonValue& reply, const char* name) {
  const JsonValue* m = reply.find(name);
  if (!m || !m->isObject()) {
    return Fallible<JsonValue>::failure(std::string("API reply has no \"") + name + "\" object");
  }
  // Gives a copy, so the result does not depend on how long the caller's parsed reply lives.
  return *m;
}

Fallible<std::string> textField(const Fallible<JsonValue>& status, const std::string& name) {
  if (!status.ok()) return passFailure<std::string>(status);
  const JsonValue* m = status->find(name);
  if (!m || !m->isString()) return Fallible<std::string>::failure("Error parsing API text " + name);
  return m->asString();
}

Fallible<int64_t> numberField(const Fallible<JsonValue>& status, const std::string& name) {
  if (!status.ok()) return passFailure<int64_t>(status);
  const JsonValue* m = status->find(name);
  // An explicit null counts as 0, but an absent member falls through to the parse failure at the
  // end.
  if (m && m->isNull()) return int64_t{0};
  if (m && m->isNumber()) {
    if (auto n = roundJsonNumber(m->numberText())) return *n;
    return Fallible<int64_t>::failure("API number " + name + " out of range: " + m->numberText());
  }
  // Numbers sent as text are accepted as well: both 12 and "12" give 12.
  if (m && m->isString()) {
    if (auto n = readMaybeAs<int64_t>(m->asString())) return *n;
    return Fallible<int64_t>::failure("API number " + name + " does not read: " + show(m->asString()));
  }
  return Fallible<int64_t>::failure("Error parsing API number " + name);
}

Fallible<int64_t> plusOne(const Fallible<int64_t>& n) {
  if (!n.ok()) return n;
  // Tested before adding, because signed overflow is undefined behaviour. Otherwise 4 finished
  // ascensions give run number 5, and a null count, read as 0, gives run 1.
  if (*n == std::numeric_limits<int64_t>::max()) {
    return Fallible<int64_t>::failure("API number ascensions out of range");
  }
  return *n + 1;
}

// An inventory count: a JSON number made whole like the status numbers, or a string
// read with read_e.
Fallible<int64_t> inventoryCount(const std::string& id, const JsonValue& v) {
  // Unlike numberField, a null is not taken as 0 here; it ends in the failure below.
  if (v.isNumber()) {
    if (auto n = roundJsonNumber(v.numberText())) return *n;
    return Fallible<int64_t>::failure("Inventory count of item " + id + " out of range: " + v.numberText());
  }
  if (v.isString()) return read_e(v.asString());
  return Fallible<int64_t>::failure("Inventory count of item " + id + " is neither a number nor a string");
}

void printReturned(const char* what, const std::string& text) {
  consoleLine(std::string(what) + " returned:\n  ===\n\n" + text + "\n\n  ===\n\n");  // one write
}

}  // namespace

std::string statusApiUrl() {
  return "/api.php?what=status,inventory&for=quillmar+" + versionNumber() + "+by+Dastil&format=json";
}

std::string itemApiUrl(int64_t itemId) {
  return "/api.php?what=item&for=quillmar+" + versionNumber() +
         "+by+Dastil&format=json&id=" + std::to_string(itemId);
}

std::string getStatus(const RefType& ref) {
  std::string text = rawGetApiPage(statusApiUrl(), ref);
  std::optional<JsonValue> v = parseJson(text);
  // The parsed value serves only as a check. The text itself is returned, and the readers parse it
  // again.
  if (v && v->isObject()) return text;
  printReturned("API status,inventory", text);
  throw ApiPageException(text);
}

ApiInfo getApiInfo(const RefType& ref) { return apiInfoOf(getCachedApiStatus(ref)); }

ApiInfo apiInfoOf(std::string_view statusText) {
  JsonValue reply = parseStatusObject(statusText);
  Fallible<JsonValue> status = memberObject(reply, "status");
  // The values are matched to the members of ApiInfo by position alone. Three of them share one
  // type, so a changed order here or in the struct would still compile and mix them up.
  return ApiInfo{
      textField(status, "name"),
      numberField(status, "turnsplayed"),
      plusOne(numberField(status, "ascensions")),
      numberField(status, "daysthisrun"),
      textField(status, "pwd"),
  };
}

Fallible<JsonValue> getCharStatusObj(const RefType& ref) {
  JsonValue reply = parseStatusObject(getCachedApiStatus(ref));
  // Looked up with find rather than memberObject, so a "status" of any JSON kind is passed on and
  // only its absence is a failure.
  const JsonValue* m = reply.find("status");
  if (!m) return Fallible<JsonValue>::failure("API reply has no \"status\" member");
  return *m;
}

Fallible<std::vector<InventoryCount>> getInventoryCounts(const RefType& ref) {
  JsonValue reply = parseStatusObject(getCachedApiStatus(ref));
  Fallible<JsonValue> inventory = memberObject(reply, "inventory");
  if (!inventory.ok()) return passFailure<std::vector<InventoryCount>>(inventory);
  std::vector<InventoryCount> counts;
  counts.reserve(inventory->members().size());
  // The id and the count are converted separately. A member "12": "3" gives (12, 3), while one
  // with an unreadable count still keeps its place and its id.
  for (const auto& [id, value] : inventory->members()) {
    counts.emplace_back(read_e(id), inventoryCount(id, value));
  }
  return counts;
}

Waiter<JsonValue> getItemInfoObjAsync(int64_t itemId, const RefType& ref) {
  Waiter<std::string> fetch = rawGetApiPageAsync(itemApiUrl(itemId), ref);
  // Parsing waits until the waiter is run and is repeated at every run, so a bad reply is printed
  // and raised each time. The request itself was started above, before the waiter existed.
  return [fetch = std::move(fetch)]() -> JsonValue {
    std::string text = fetch();
    if (std::optional<JsonValue> v = parseJson(text)) return std::move(*v);
    printReturned("API item", text);
    throw ApiPageException(text);
  };
}

}  // namespace Qel
