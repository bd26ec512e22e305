#include "Qel/Json.h"

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include "Qel/UtilTypes.h"

namespace Qel {

namespace {

// Containers nested deeper than this do not read: values are freed and written
// recursively, so unbounded nesting from the network could exhaust the stack.
constexpr size_t kMaxDepth = 1000;

// Builds a JsonValue from RapidJSON's events, so member order and duplicate members
// stay exactly as parsed.
class Builder {
 public:
  bool Null() { return put(JsonValue::null()); }
  bool Bool(bool b) { return put(JsonValue::boolean(b)); }
  // With kParseNumbersAsStringsFlag every number arrives here as its source text.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    return put(JsonValue::numberFromText(std::string(s, len)));
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return put(JsonValue::string(std::string(s, len)));
  }
  bool StartObject() { return open(JsonValue::object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    keys_.back() = std::string(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonValue::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  JsonValue result() { return std::move(root_); }

 private:
  bool open(JsonValue v) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().isObject()) {
      stack_.back().add(std::move(keys_.back()), std::move(v));
    } else {
      stack_.back().push(std::move(v));
    }
    return true;
  }
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
};

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Bytes pass unchanged: the writer's source and target are both UTF-8 and it does not
// validate, so bytes >= 0x80 are copied raw; only '"', '\\' and controls are escaped.
void write(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      w.Null();
      break;
    case JsonValue::Kind::Bool:
      w.Bool(v.asBool());
      break;
    case JsonValue::Kind::Number:
      w.RawValue(v.numberText().data(), v.numberText().size(), rapidjson::kNumberType);
      break;
    case JsonValue::Kind::String:
      w.String(v.asString().data(), static_cast<rapidjson::SizeType>(v.asString().size()));
      break;
    case JsonValue::Kind::Array:
      w.StartArray();
      for (const auto& x : v.items()) write(w, x);
      w.EndArray();
      break;
    case JsonValue::Kind::Object:
      w.StartObject();
      for (const auto& [k, x] : v.members()) {
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        write(w, x);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
static bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::integer(int64_t n) { return numberFromText(std::to_string(n)); }

JsonValue JsonValue::number(double d) {
  if (!std::isfinite(d)) return JsonValue();  // JSON has no NaN or infinity
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.Double(d);
  return numberFromText(std::string(buf.GetString(), buf.GetSize()));
}

JsonValue JsonValue::numberFromText(std::string text) {
  if (!isJsonNumber(text)) throw InternalError("Not a JSON number: " + text);
  JsonValue v;
  v.kind_ = Kind::Number;
  v.string_ = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// The number's exact value when it is a whole number in range, whatever its notation
// (so 1.0, 1e3 and -12.5e1 are whole; 1.5 and 1e-1 are not).
std::optional<int64_t> JsonValue::asInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  std::string_view s = string_;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  std::string digits;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
  int64_t exponent = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      --exponent;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int64_t e = 0;
    auto [end, ec] = std::from_chars(s.data() + i + (i < s.size() && s[i] == '+'), s.data() + s.size(), e);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // So far out the number is no whole number in range anyway (unless it is zero);
    // bounded, the exponent cannot overflow when the digits' places are counted in.
    constexpr int64_t kExponentBound = int64_t{1} << 40;
    exponent += std::clamp(e, -kExponentBound, kExponentBound);
    i = s.size();
  }
  if (i != s.size() || digits.empty()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return 0;
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0 || exponent > 19 || digits.size() + exponent > 19) return std::nullopt;
  digits.append(static_cast<size_t>(exponent), '0');
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

double JsonValue::asDouble() const {
  if (kind_ != Kind::Number) return 0;
  double d = 0;
  // from_chars ignores the locale, unlike strtod.
  std::from_chars(string_.data(), string_.data() + string_.size(), d);
  return d;
}

const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& [k, v] : members_)
    if (k == name) return &v;
  return nullptr;
}

std::optional<JsonValue> parseJson(std::string_view text) {
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  // No UTF-8 validation, numbers as their text, no recursion in the reader itself.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError()) return std::nullopt;
  // The stream reads a NUL byte as its end, so the parser alone would accept "[1]\0x".
  if (stream.Tell() != text.size()) return std::nullopt;
  return builder.result();
}

std::string writeJson(const JsonValue& v) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  write(w, v);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace Qel
