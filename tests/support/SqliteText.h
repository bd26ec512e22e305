// The form a text takes in the program's SQLite files, written out here on its own so
// that tests check the program's conversion instead of reusing it: each byte of a text
// is one character, stored as that character's UTF-8 (byte 0xE9 as C3 A9, ASCII as it
// is). Pure functions; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace QelTest {

// The stored form of `bytes`.
inline std::string utf8OfBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The bytes of a stored text that holds characters up to 255 only.
inline std::string bytesOfUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      throw std::runtime_error("not the stored form of a byte text at offset " + std::to_string(i));
    }
  }
  return out;
}

}  // namespace QelTest
