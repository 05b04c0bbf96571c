// The file offers (ZFILE) in a Zmodem sender's stream, seen on their way to
// rz, so the terminal can settle what to do with a file before rz acts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/zmodem.h"

namespace ripterm {

struct FileOffer {
  std::string name;   // as the sender gives it
  int64_t size = -1;  // -1 when the sender gives none
};

class OfferWatcher {
 public:
  // Takes the next byte from the host; true when it ends a ZFILE offer (the
  // last byte of its data subpacket's CRC), which offer() then holds. rz
  // acts on an offer only once it has that byte.
  bool feed(unsigned char c);
  const FileOffer& offer() const { return offer_; }
  // Between headers: only a ZPAD would change that.
  bool hunting() const { return state_ == State::kHunt; }

 private:
  enum class State { kHunt, kPad, kZdle, kHeader, kHeaderCrc, kData, kDataCrc };
  // A ZDLE-encoded byte of a header or subpacket: false while it is still
  // incomplete (a ZDLE awaiting its second byte, flow control noise).
  bool decode(unsigned char c, int& out);
  void reset();

  State state_ = State::kHunt;
  bool escaped_ = false;
  int crc_len_ = 0;
  int count_ = 0;
  int type_ = -1;
  std::string data_;
  FileOffer offer_;
};

// A binary header from the sender (ZPAD ZDLE 'A' or 'C', then the type and
// four bytes ZDLE-encoded, then its CRC): how lrzsz sz answers a ZCRC.
class HeaderWatcher {
 public:
  // True when `c` ends a header; type() and value() (the four bytes, first
  // one lowest) then hold it.
  bool feed(unsigned char c);
  int type() const { return type_; }
  uint32_t value() const { return value_; }

 private:
  int state_ = 0, count_ = 0, crc_len_ = 0, type_ = -1;
  bool escaped_ = false;
  uint32_t value_ = 0;
};

// A hex header as a receiver sends it, with its CRC-16 and line end.
std::string hex_header(int type, uint32_t value);
using util::zmodem_crc16;
using util::zmodem_crc32;

inline constexpr int kZrinit = 1;
inline constexpr int kZcrc = 13;

// What a receiver says first: ZRINIT with lrzsz rz's flags (full duplex,
// overlapped I/O, 32-bit CRCs).
inline constexpr uint32_t kReceiverFlags = 0x23000000;

// How a sender's ZRQINIT begins: the hex header's pad, escape, kind and
// the first digit pair of its type. A terminal that watches its plain
// stream for a download spots it by these bytes.
inline constexpr std::string_view kZrqinitStart =
    "**\x18"
    "B00";

}  // namespace ripterm
