// PrintedShapes: texts of about a given size that have made printed-form readers slow
// (long runs of "(" in front of pairs, tuples and nested pairs, inside lists and maps),
// each with the type it is read as and what it reads as. The printed-form tests check
// each result; the printed-form benchmark times them against realistic state text.
// Header only, so that the core tests (which link only the core library) can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Qel/Printed.h"

namespace QelTest {

struct PrintedShape {
  std::string name;
  std::string text;
  // show() of what the text reads as; absent when it must not read.
  std::optional<std::string> expected;
  // Reads the text as the shape's type: show() of the value, or absent.
  std::function<std::optional<std::string>(std::string_view)> readShown;
  // Reads the text as the shape's type and only tells whether it read (for timing).
  std::function<bool(std::string_view)> reads;
};

namespace shapes_detail {

template <class T>
PrintedShape shape(std::string name, std::string text, std::optional<T> expected) {
  PrintedShape s;
  s.name = std::move(name);
  s.text = std::move(text);
  if (expected) s.expected = Qel::show(*expected);
  s.readShown = [](std::string_view t) -> std::optional<std::string> {
    if (auto v = Qel::readMaybeAs<T>(t)) return Qel::show(*v);
    return std::nullopt;
  };
  s.reads = [](std::string_view t) { return Qel::readMaybeAs<T>(t).has_value(); };
  return s;
}

}  // namespace shapes_detail

// Every shape is about `bytes` long.
inline std::vector<PrintedShape> adversarialPrintedShapes(size_t bytes = 1 << 20) {
  using shapes_detail::shape;
  using std::optional;
  using std::pair;
  using std::string;
  using std::vector;
  using StateMap = std::map<string, string>;
  using Pairs = vector<pair<string, string>>;
  using Triple = std::tuple<string, int64_t, optional<int64_t>>;
  using Nested3 = pair<pair<pair<string, string>, string>, string>;
  const size_t n = bytes;         // a run taking the whole text
  const size_t half = bytes / 2;  // a run closed again behind its value

  vector<PrintedShape> out;
  // A state map as a game server or a chat state file could send it.
  out.push_back(shape<StateMap>("map: run before the first pair, never closed", "fromList [" + string(n - 10, '('),
                                std::nullopt));
  out.push_back(shape<StateMap>("map: run around the first pair",
                                "fromList [" + string(half, '(') + R"x(("a","b"))x" + string(half, ')') + "]",
                                StateMap{{"a", "b"}}));
  out.push_back(shape<StateMap>("map: run closed behind the key instead of the pair",
                                "fromList [" + string(half, '(') + R"x("a")x" + string(half, ')') + R"x(,"b")])x",
                                std::nullopt));
  out.push_back(shape<StateMap>("map: run one short of closing",
                                "fromList [" + string(half, '(') + R"x(("a","b"))x" + string(half - 1, ')') + "]",
                                std::nullopt));
  {
    // Many short runs: each pair inside eight redundant parentheses.
    StateMap want;
    string text = "fromList [";
    for (size_t i = 0; text.size() < n; ++i) {
      const string key = "k" + std::to_string(i);
      text += string(9, '(') + Qel::show(key) + R"x(,"v")x" + string(9, ')') + ",";
      want[key] = "v";
    }
    text.back() = ']';
    out.push_back(shape<StateMap>("map: many pairs, each in eight parentheses", std::move(text), want));
  }
  out.push_back(shape<Pairs>("list of pairs: run before the first text, never closed",
                             "[" + string(n - 5, '(') + R"x("a")x", std::nullopt));
  out.push_back(
      shape<vector<Triple>>("list of triples: run around the first triple",
                            "[" + string(half, '(') + R"x("a",1,Just (-2)))x" + string(half - 1, ')') + "]",
                            vector<Triple>{Triple("a", 1, -2)}));
  out.push_back(shape<vector<Triple>>("list of triples: run before the triple, never closed",
                                      "[" + string(n - 20, '(') + R"x("a",1,Nothing))x", std::nullopt));
  out.push_back(shape<Nested3>("nested pairs: run before the innermost",
                               string(half, '(') + R"x("a","b"),"c"),"d"))x" + string(half - 3, ')'),
                               Nested3({{"a", "b"}, "c"}, "d")));
  out.push_back(shape<Nested3>("nested pairs: run one short of closing",
                               string(half, '(') + R"x("a","b"),"c"),"d"))x" + string(half - 4, ')'),
                               std::nullopt));
  {
    // Many short runs before the innermost of three pairs: three of each are the
    // pairs' own; the last element lacks one ")" in the second variant.
    const string element = string(6, '(') + R"x("a","b"),"c"),"d"))x" + string(3, ')');
    vector<Nested3> want;
    string text = "[";
    while (text.size() < n) {
      text += element + ",";
      want.push_back(Nested3({{"a", "b"}, "c"}, "d"));
    }
    text.back() = ']';
    out.push_back(shape<vector<Nested3>>("list of nested pairs: a run before every innermost pair", text, want));
    text.erase(text.size() - 2, 1);
    out.push_back(shape<vector<Nested3>>("list of nested pairs: the last one short of closing", std::move(text),
                                         std::nullopt));
  }
  out.push_back(shape<std::map<string, pair<pair<int64_t, int64_t>, int64_t>>>(
      "map of nested pairs: run inside a value",
      R"x(fromList [("k",)x" + string(half, '(') + "1,2),3)" + string(half - 2, ')') + ")]",
      std::map<string, pair<pair<int64_t, int64_t>, int64_t>>{{"k", {{1, 2}, 3}}}));
  out.push_back(shape<vector<vector<int64_t>>>("list of lists: run around the inner list",
                                               "[" + string(half, '(') + "[1]" + string(half, ')') + "]",
                                               vector<vector<int64_t>>{{1}}));
  out.push_back(shape<optional<pair<int64_t, int64_t>>>(
      "optional pair: run after Just", "Just " + string(half, '(') + "1,2)" + string(half - 1, ')'),
      optional<pair<int64_t, int64_t>>(pair<int64_t, int64_t>(1, 2))));
  return out;
}

}  // namespace QelTest
