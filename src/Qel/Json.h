// Qel/Json: JSON values through RapidJSON, byte-transparent.
//
// Parsing does no UTF-8 validation (bytes pass through unchanged; \u escapes become
// UTF-8), keeps object members in their order and keeps duplicate members; a lookup by
// name takes the first member of that name. Numbers keep their source text. Writing is
// compact (no blanks), members in the order given, standard escaping ('"', '\\' and
// control bytes only; bytes >= 0x80 are written raw). Containers nested more than 1000
// deep, and numbers beyond the range of a double, do not parse.
//
// Thread contract: values are plain data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Qel {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;  // null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue integer(int64_t n);
  static JsonValue number(double d);  // written as RapidJSON writes doubles; NaN, inf: null
  // A number written exactly as `text`, which must follow the JSON number grammar
  // (else InternalError).
  static JsonValue numberFromText(std::string text);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<std::pair<std::string, JsonValue>> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isBool() const { return kind_ == Kind::Bool; }

  bool asBool() const { return bool_; }
  const std::string& asString() const { return string_; }  // the bytes
  // Numbers keep the text they were written with (so 12345678901234567890 or 1.50 is
  // not rounded through a double before a caller decides how to read it).
  const std::string& numberText() const { return string_; }
  std::optional<int64_t> asInt64() const;  // integral numbers in range
  double asDouble() const;
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
  // The first member of that name, or null when there is none (or not an object).
  const JsonValue* find(std::string_view name) const;

  void push(JsonValue v) { items_.push_back(std::move(v)); }
  void add(std::string name, JsonValue v) { members_.emplace_back(std::move(name), std::move(v)); }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string string_;  // String: the bytes; Number: the number's text
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Absent when the text is not one JSON value (white space around it allowed).
std::optional<JsonValue> parseJson(std::string_view text);
// Decodes the whole text as parseJson does but keeps only the first member `name` of
// its top-level object, so a large reply costs no tree for the parts a caller never
// reads. Outer absent: the text is not one JSON value or its top level is not an
// object; inner absent: the object has no such member.
std::optional<std::optional<JsonValue>> parseJsonMember(std::string_view text, std::string_view name);

// A JSON number text rounded to the nearest whole number, a half to the even
// neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0), exactly: 0.50000000000000001 rounds up
// and 9007199254740993 stays itself. Absent when the result lies outside int64_t or
// the text is not a number.
std::optional<int64_t> roundJsonNumber(std::string_view text);
std::string writeJson(const JsonValue& v);

}  // namespace Qel
