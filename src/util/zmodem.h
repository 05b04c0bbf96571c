// Zmodem's fixed pieces: the abort, as the door and SENDFILE both send it,
// and the CRCs of its headers, which SENDFILE and the simulated terminal
// both check.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

// Ten CAN, then as many backspaces to rub them out on a terminal that shows
// them: a receiver waiting for a batch gives up at once, and a terminal in
// block mode with no sender ever started comes back out of it.
inline constexpr std::string_view kZmodemCancel =
    "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

// How a receiver's ZRINIT begins, as every receiver sends it: a hex header
// ("*" ZDLE "B") of type 01. Its first ZRINIT says the receiver is ready.
inline constexpr std::string_view kZrinitStart =
    "*\x18"
    "B01";

// CRC-16/XMODEM, that of hex headers and of binary ones sent with ZBIN.
inline uint16_t zmodem_crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc = static_cast<uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The CRC-32 of zlib, that of binary headers sent with ZBIN32.
inline uint32_t zmodem_crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

}  // namespace util
