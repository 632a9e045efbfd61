// The TCP header flags by name, for every test that builds or reads segments.
#pragma once

#include <cstdint>

namespace veskar::testguest {

inline constexpr std::uint8_t flagFIN = 0x01;
inline constexpr std::uint8_t flagSYN = 0x02;
inline constexpr std::uint8_t flagRST = 0x04;
inline constexpr std::uint8_t flagPSH = 0x08;
inline constexpr std::uint8_t flagACK = 0x10;

}  // namespace veskar::testguest
