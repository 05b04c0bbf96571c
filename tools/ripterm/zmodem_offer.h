// The file offers (ZFILE) in a Zmodem sender's stream, seen on their way to
// rz, so the terminal can settle what to do with a file before rz acts.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace ripterm
