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
  bool String(const char* s, rapidjson::SizeType len, bool) { return put(JsonValue::string(std::string(s, len))); }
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

// Passes to a Builder only the events of the first member `name` of the top-level
// object; the rest of the document is read (and must be JSON) but builds nothing.
class MemberFilter {
 public:
  explicit MemberFilter(std::string_view name) : name_(name) {}

  bool Null() {
    return scalar([&] { return builder_.Null(); });
  }
  bool Bool(bool b) {
    return scalar([&] { return builder_.Bool(b); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool copy) {
    return scalar([&] { return builder_.RawNumber(s, len, copy); });
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool copy) {
    return scalar([&] { return builder_.String(s, len, copy); });
  }
  bool StartObject() {
    if (depth_ == 0) topIsObject_ = true;
    return open([&] { return builder_.StartObject(); });
  }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) {
    if (capturing_) return builder_.Key(s, len, copy);
    if (depth_ == 1 && !found_ && std::string_view(s, len) == name_) capturing_ = found_ = true;
    return true;
  }
  bool EndObject(rapidjson::SizeType n) {
    return close([&] { return builder_.EndObject(n); });
  }
  bool StartArray() {
    return open([&] { return builder_.StartArray(); });
  }
  bool EndArray(rapidjson::SizeType n) {
    return close([&] { return builder_.EndArray(n); });
  }

  bool topIsObject() const { return topIsObject_; }
  std::optional<JsonValue> result() {
    if (!found_) return std::nullopt;
    return builder_.result();
  }

 private:
  template <class F>
  bool scalar(F&& build) {
    if (!capturing_) return true;
    bool ok = build();
    if (depth_ == 1) capturing_ = false;  // the member was a plain value
    return ok;
  }
  template <class F>
  bool open(F&& build) {
    if (depth_ >= kMaxDepth) return false;  // the same limit as a whole tree
    ++depth_;
    return !capturing_ || build();
  }
  template <class F>
  bool close(F&& build) {
    --depth_;
    if (!capturing_) return true;
    bool ok = build();
    if (depth_ == 1) capturing_ = false;
    return ok;
  }

  std::string_view name_;
  Builder builder_;
  size_t depth_ = 0;
  bool topIsObject_ = false;
  bool capturing_ = false;
  bool found_ = false;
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
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Worked out on the decimal digits themselves, with no double in between.
std::optional<int64_t> roundJsonNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string digits;
  int64_t pointPos = -1;  // digits before the decimal point
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' && pointPos < 0) {
      pointPos = static_cast<int64_t>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (pointPos < 0) pointPos = static_cast<int64_t>(digits.size());
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Past this the value is 0 or out of range anyway; stop growing.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // value = 0.<digits> * 10^intLen, i.e. the first intLen digits are the whole part.
  int64_t intLen = pointPos + exponent;
  size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return 0;

  // Whole part as an unsigned magnitude, checked against the int64_t range.
  const unsigned __int128 limit = negative
                                      ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
                                      : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  unsigned __int128 whole = 0;
  for (int64_t k = 0; k < intLen; ++k) {
    int d = k < static_cast<int64_t>(digits.size()) ? digits[static_cast<size_t>(k)] - '0' : 0;
    if (d == 0 && whole == 0) continue;
    whole = whole * 10 + static_cast<unsigned>(d);
    if (whole > limit) return std::nullopt;
  }

  // The fraction against one half. With intLen < 0 the value is below 0.1.
  int cmpHalf = -1;
  if (intLen >= 0 && intLen < static_cast<int64_t>(digits.size())) {
    size_t at = static_cast<size_t>(intLen);
    int first = digits[at] - '0';
    if (first != 5) {
      cmpHalf = first > 5 ? 1 : -1;
    } else {
      cmpHalf = digits.find_first_not_of('0', at + 1) != std::string::npos ? 1 : 0;
    }
  }
  bool roundUp = cmpHalf > 0 || (cmpHalf == 0 && (whole % 2) == 1);
  if (roundUp) {
    whole += 1;
    if (whole > limit) return std::nullopt;
  }
  if (negative) return static_cast<int64_t>(-static_cast<__int128>(whole));
  return static_cast<int64_t>(whole);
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

std::optional<std::optional<JsonValue>> parseJsonMember(std::string_view text, std::string_view name) {
  MemberFilter filter(name);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  // The recursive reader is the faster one; its depth stays bounded because the
  // filter refuses a container beyond the depth limit before the reader enters it.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(stream, filter).IsError()) return std::nullopt;
  if (stream.Tell() != text.size()) return std::nullopt;  // as in parseJson
  if (!filter.topIsObject()) return std::nullopt;
  return filter.result();
}

std::string writeJson(const JsonValue& v) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  write(w, v);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace Qel
