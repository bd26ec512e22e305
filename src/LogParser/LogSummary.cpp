/*
 * Condenses result rows into records. collect_log_pageloads steps the statement, rowTexts checks
 * the column types and copies the row into texts, and go_build_thing decodes both statuses and
 * calls buildRecord, which draws on the field readers. Where an error is raised decides its
 * effect: inside buildRecord it costs one row, while from the type check, the status decoding or
 * the freedralph test it passes through and ends the collection.
 */
#include "LogParser/LogSummary.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include "Qel/Printed.h"
#include "Qel/Util.h"
#include "Qel/UtilTypes.h"

namespace LogParser {

Qel::JsonValue parse_status_json(std::string_view text) {
  // The outer optional is empty when the text is no JSON object, the inner one when the object has
  // no status member, hence the two separate messages.
  std::optional<std::optional<Qel::JsonValue>> status = Qel::parseJsonMember(text, "status");
  if (!status) throw Qel::InternalError("Status reply is not a JSON object");
  if (!*status || !(*status)->isObject()) throw Qel::InternalError("Status reply has no \"status\" object");
  return std::move(**status);
}

std::string status_string_field(std::string_view name, const Qel::JsonValue& object) {
  const Qel::JsonValue* m = object.find(name);
  if (!m) throw Qel::InternalError("Missing status member " + Qel::show(name));
  if (!m->isString()) throw Qel::InternalError("Status member " + Qel::show(name) + " is not a string");
  return m->asString();
}

// Callers depend on the difference between an absent member and null: the first lets buildRecord
// fall back from daysthisrun to rollover, whereas null counts as day 0 and stops there.
std::optional<int64_t> status_number_field(std::string_view name, const Qel::JsonValue& object) {
  const Qel::JsonValue* m = object.find(name);
  if (!m) return std::nullopt;
  switch (m->kind()) {
    case Qel::JsonValue::Kind::Null:
      return 0;
    case Qel::JsonValue::Kind::Number:
      if (auto n = Qel::roundJsonNumber(m->numberText())) return n;
      throw Qel::InternalError("Status member " + Qel::show(name) + " is out of range: " + m->numberText());
    case Qel::JsonValue::Kind::String:
      if (auto n = Qel::readMaybeAs<int64_t>(m->asString())) return n;
      throw Qel::InternalError("Status member " + Qel::show(name) +
                               " is not a whole number: " + Qel::show(m->asString()));
    default:
      return std::nullopt;
  }
}

bool has_tracked_effect(const Qel::JsonValue& status) {
  const Qel::JsonValue* effects = status.find("effects");
  return effects && effects->isObject() && effects->find(kTrackedEffect) != nullptr;
}

namespace {

// Row texts: idx, requestedurl, retrievedurl, statusbefore, statusafter.
enum RowColumn { kIdx, kRequested, kRetrieved, kBefore, kAfter, kColumns };

Qel::Uri urlField(const std::string& text, const char* which) {
  std::optional<Qel::Uri> u = Qel::Uri::parseReference(text);
  if (!u) throw Qel::InternalError(std::string("Invalid ") + which + " URL " + Qel::show(text));
  return std::move(*u);
}

// Turns the quiet nullopt of a missing or unusable member into an error, with the before or after
// status named in its message.
int64_t requiredNumber(std::string_view name, const Qel::JsonValue& status, const char* which) {
  if (auto n = status_number_field(name, status)) return *n;
  throw Qel::InternalError("No number " + Qel::show(name) + " in the " + which + " status");
}

int64_t turnNumber(const Qel::JsonValue& status, const char* which) {
  int64_t turns = requiredNumber("turnsthisrun", status, which);
  // Checked before the addition because signed overflow is undefined in C++. A recorded 0 becomes
  // turn 1.
  if (turns == std::numeric_limits<int64_t>::max())
    throw Qel::InternalError(std::string("Turn number out of range in the ") + which + " status");
  return turns + 1;
}

Stats stats(const Qel::JsonValue& status, const char* which) {
  // Braced initialisation runs the three reads in this order.
  return Stats{requiredNumber("rawmuscle", status, which), requiredNumber("rawmysticality", status, which),
               requiredNumber("rawmoxie", status, which)};
}

int64_t idxOf(const std::string& text) {
  int64_t n = 0;
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x";
  // an empty text fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size())
    throw Qel::InternalError("Invalid row index " + Qel::show(text));
  return n;
}

// The twelve fields in field order; the first failure ends the computation.
LogPageload buildRecord(const RowTexts& row, const Qel::JsonValue& before, const Qel::JsonValue& after) {
  int64_t logidx = idxOf(row[kIdx]);
  Qel::Uri uri = urlField(row[kRequested], "requested");
  Qel::Uri effuri = urlField(row[kRetrieved], "retrieved");
  int64_t turnBefore = turnNumber(before, "before");
  int64_t turnAfter = turnNumber(after, "after");
  // rollover is consulted only if daysthisrun gives no number; a daysthisrun text that does not
  // read throws at once instead of falling back.
  std::optional<int64_t> day = status_number_field("daysthisrun", before);
  if (!day) day = status_number_field("rollover", before);
  if (!day) throw Qel::InternalError("No day number (\"daysthisrun\" or \"rollover\") in the before status");
  const Qel::JsonValue* lastadv = after.find("lastadv");
  if (!lastadv || !lastadv->isObject()) throw Qel::InternalError("No \"lastadv\" object in the after status");
  std::string zonename = status_string_field("name", *lastadv);
  std::string zonecontainer = status_string_field("container", *lastadv);
  Stats statsBefore = stats(before, "before");
  Stats statsAfter = stats(after, "after");
  return LogPageload{logidx,      std::move(uri), std::move(effuri),          turnBefore,
                     turnAfter,   *day,           std::move(zonename),        std::move(zonecontainer),
                     statsBefore, statsAfter,     has_tracked_effect(before), has_tracked_effect(after)};
}

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "FLOAT";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// The current row as row texts, when it is an integer and four texts.
RowTexts rowTexts(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  bool ok = columns == kColumns;
  std::vector<std::string> types;
  // The loop goes on after a mismatch so that the error lists the type of each column. Types are
  // read before any value, since SQLite leaves a column's type undefined once its value was
  // converted.
  for (int c = 0; c < columns; ++c) {
    int type = sqlite3_column_type(stmt, c);
    types.emplace_back(typeName(type));
    ok = ok && type == (c == kIdx ? SQLITE_INTEGER : SQLITE_TEXT);
  }
  if (!ok) throw Qel::InternalError("Log row is not an integer and four texts: " + Qel::show(types));
  RowTexts row;
  row.reserve(kColumns);
  row.push_back(std::to_string(static_cast<int64_t>(sqlite3_column_int64(stmt, kIdx))));
  for (int c = kRequested; c < kColumns; ++c) row.push_back(Qel::columnBytes(stmt, c));
  return row;
}

}  // namespace

std::optional<LogPageload> go_build_thing(const RowTexts& row) {
  // The size is checked first because the column constants index the vector below without a bounds
  // check.
  if (row.size() != kColumns) throw Qel::InternalError("Log row of " + std::to_string(row.size()) + " texts");
  // Both decoded before the filter: a broken after status ends the report even on a
  // row that is then left out.
  Qel::JsonValue before = parse_status_json(row[kBefore]);
  Qel::JsonValue after = parse_status_json(row[kAfter]);
  // An absent freedralph is an empty optional, which never equals 1, so the row stays. The test
  // lies outside the try block, so a value that does not read ends the report.
  if (status_number_field("freedralph", before) == 1) return std::nullopt;
  std::string message;
  // Only the field computation is guarded: a row without a lastadv object, for example, is printed
  // and dropped, and the caller goes on to the next row.
  try {
    return buildRecord(row, before, after);
  } catch (const Qel::InternalError& e) {
    message = e.message();
  } catch (const std::exception& e) {
    message = e.what();
  }
  Qel::consoleLine("Error parsing row: " + message + ": " + Qel::show(row[kIdx]));
  Qel::consoleLine("  contents: " + Qel::show(row));
  return std::nullopt;
}

std::vector<LogPageload> collect_log_pageloads(sqlite3_stmt* stmt, std::vector<LogPageload> accumulator) {
  std::vector<LogPageload> fresh;  // in row order
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) Qel::raiseSqlite(sqlite3_db_handle(stmt), rc);
    // rowTexts has copied the columns into strings, so the record does not depend on the
    // statement's buffers, which the next step invalidates.
    if (auto record = go_build_thing(rowTexts(stmt))) fresh.push_back(std::move(*record));
  }
  // New records go in front of the accumulator, the last row's first.
  std::reverse(fresh.begin(), fresh.end());
  // Rows 1, 2, 3 with an accumulator holding X give 3, 2, 1, X. Appending and reversing once
  // avoids shifting the earlier records for each new row.
  fresh.insert(fresh.end(), std::make_move_iterator(accumulator.begin()),
               std::make_move_iterator(accumulator.end()));
  return fresh;
}

}  // namespace LogParser
