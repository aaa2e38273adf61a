// Hexadecimal helpers for known-answer tables: H("0a0b") gives the bytes, X(bytes) their hex.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.h"

namespace kavro::tuya {

inline std::string H(std::string_view hex) {
  auto b = text::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}
inline std::string X(std::string_view bytes) { return text::HexEncode(bytes); }

}  // namespace kavro::tuya
