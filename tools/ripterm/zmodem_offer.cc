/*
 * Follows a Zmodem sender's stream one byte at a time and builds hex headers for the opposite
 * direction. OfferWatcher hunts for a binary header, and when its type is ZFILE gathers the data
 * subpacket after it and splits out name and size; HeaderWatcher keeps the type and value of
 * whatever binary header passes. Both hold their place between calls, so bytes must arrive in
 * order but may be split anywhere.
 */
#include "ripterm/zmodem_offer.h"

#include <cstdlib>

namespace ripterm {

namespace {
constexpr unsigned char kZpad = '*', kZdle = 0x18;
constexpr int kZfile = 4;
constexpr int kFrameEnd = 0x100;  // ZDLE followed by ZCRCE, ZCRCG, ZCRCQ or ZCRCW
constexpr size_t kMaxOffer = 2048;
}  // namespace

// Leaves offer_ alone, so the result is still readable after feed() has reset itself and returned
// true.
void OfferWatcher::reset() {
  state_ = State::kHunt;
  escaped_ = false;
  count_ = 0;
  type_ = -1;
  data_.clear();
}

bool OfferWatcher::decode(unsigned char c, int& out) {
  if (escaped_) {
    escaped_ = false;
    if (c >= 'h' && c <= 'k') {
      // Lies above any byte value, so a frame end cannot be mistaken for decoded data.
      out = kFrameEnd;
    } else if (c == 'l') {
      out = 0x7F;  // ZRUB0
    } else if (c == 'm') {
      out = 0xFF;  // ZRUB1
    } else {
      // Escaping flips bit 6, so ZDLE 0x58 gives back 0x18.
      out = c ^ 0x40;
    }
    return true;
  }
  if (c == kZdle) {
    escaped_ = true;
    return false;
  }
  // Raw XON and XOFF are the line's flow control, never data.
  if ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) return false;
  out = c;
  return true;
}

bool OfferWatcher::feed(unsigned char c) {
  int b = 0;
  switch (state_) {
    case State::kHunt:
      if (c == kZpad) state_ = State::kPad;
      return false;
    case State::kPad:
      if (c == kZdle) {
        state_ = State::kZdle;
      } else if (c != kZpad) {
        state_ = State::kHunt;
      }
      return false;
    case State::kZdle:
      // Binary headers only: sz offers files in them.
      if (c == 'A' || c == 'C') {
        crc_len_ = c == 'A' ? 2 : 4;
        state_ = State::kHeader;
        count_ = 0;
      } else {
        reset();
      }
      return false;
    case State::kHeader:
      if (!decode(c, b)) return false;
      if (b == kFrameEnd) return reset(), false;
      // The first decoded byte is the type; the next four are only counted.
      if (count_++ == 0) type_ = b;
      if (count_ == 5) {
        state_ = State::kHeaderCrc;
        count_ = 0;
      }
      return false;
    case State::kHeaderCrc:
      if (!decode(c, b)) return false;
      if (++count_ == crc_len_) {
        if (type_ == kZfile) {
          state_ = State::kData;
          data_.clear();
        } else {
          reset();
        }
      }
      return false;
    case State::kData:
      if (!decode(c, b)) return false;
      if (b == kFrameEnd) {
        state_ = State::kDataCrc;
        count_ = 0;
      } else if (data_.size() < kMaxOffer) {
        data_ += static_cast<char>(b);
      } else {
        reset();
      }
      return false;
    case State::kDataCrc:
      if (!decode(c, b)) return false;
      if (++count_ < crc_len_) return false;
      {
        // The data "a.txt", NUL, "1234 0" gives name a.txt and size 1234, as strtoll stops at the
        // space. Without a NUL the whole data is the name; without a leading non-negative number
        // the size stays -1.
        const size_t nul = data_.find('\0');
        offer_.name = data_.substr(0, nul);
        offer_.size = -1;
        if (nul != std::string::npos && nul + 1 < data_.size()) {
          const char* p = data_.c_str() + nul + 1;
          char* end = nullptr;
          const long long v = std::strtoll(p, &end, 10);
          if (end != p && v >= 0) offer_.size = v;
        }
      }
      // Must follow the parsing, because it clears data_.
      reset();
      return true;
  }
  return false;
}

bool HeaderWatcher::feed(unsigned char c) {
  switch (state_) {
    case 0:
      state_ = c == kZpad ? 1 : 0;
      return false;
    case 1:
      state_ = c == kZdle ? 2 : c == kZpad ? 1 : 0;
      return false;
    case 2:
      if (c == 'A' || c == 'C') {
        crc_len_ = c == 'A' ? 2 : 4;
        state_ = 3;
        count_ = 0;
        // The value bytes are ORed in, so the previous header's must be cleared first.
        value_ = 0;
      } else {
        state_ = c == kZpad ? 1 : 0;
      }
      return false;
    default:
      break;
  }
  int b;
  if (escaped_) {
    escaped_ = false;
    b = c == 'l' ? 0x7F : c == 'm' ? 0xFF : (c ^ 0x40);
  } else if (c == kZdle) {
    escaped_ = true;
    return false;
  } else if ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) {
    return false;
  } else {
    b = c;
  }
  if (count_ == 0) {
    type_ = b;
  } else if (count_ <= 4) {
    // Bytes 01 02 00 00 give 0x0201, or 513.
    value_ |= static_cast<uint32_t>(b & 0xFF) << (8 * (count_ - 1));
  }
  if (++count_ < 5 + crc_len_) return false;
  state_ = 0;
  return true;
}

std::string hex_header(int type, uint32_t value) {
  const unsigned char bytes[5] = {
      static_cast<unsigned char>(type), static_cast<unsigned char>(value),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 24)};
  const uint16_t crc = zmodem_crc16({reinterpret_cast<const char*>(bytes), 5});
  static const char kHex[] = "0123456789abcdef";
  // The literal is split because "\x18B" would be read as one longer hex escape.
  std::string out =
      "**\x18"
      "B";
  auto put = [&](unsigned b) {
    out += kHex[(b >> 4) & 15];
    out += kHex[b & 15];
  };
  for (unsigned char b : bytes) put(b);
  put(crc >> 8);
  put(crc & 0xFF);
  return out + "\r\x8a\x11";
}

}  // namespace ripterm
