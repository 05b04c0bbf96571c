// The caller's terminal answers queries and reports its state on the same
// line the caller types on: device attributes (ESC [ ? 1 ; 2 c), status
// strings after a transfer (ESC X ... ESC \), cursor reports. Read as keys,
// their letters would pick menu choices the caller never made. This filter
// sits between the line and the key queue and lets only typed keys through.
//
// What is dropped, all introduced by a 7-bit ESC:
//   ESC [ params intermediates final     (CSI, arrow keys included)
//   ESC O [params] final                 (SS3: function keys, F3 is ESC O R)
//   ESC X / P / ] / ^ / _ ... ST         (SOS, DCS, OSC, PM, APC strings)
//   ESC \                                (a stray string terminator)
// A string ends at ESC \, at BEL, or at the 8-bit ST 0x9C; inside a string
// the caller types nothing, so 0x9C there can only be the terminator.
//
// The 8-bit forms are taken only where they cannot be typing. In code page
// 437 the introducers (0x9B CSI, 0x90 DCS, 0x98 SOS, 0x9D OSC, 0x9E PM,
// 0x9F APC) are letters a caller may type (¢ É ÿ ¥ ₧ ƒ), so their bytes are
// held, not dropped: a 0x9B sequence is a report only with at least one
// parameter byte before its final byte (0x9B ? 1 ; 2 c), and an 8-bit string
// only when it holds printable ASCII alone and its terminator arrives within
// the bounds below. Anything else is handed on as the keys it was.
//
// An ESC counts as a typed key when the byte after it cannot go on into a
// report, or when nothing follows it within kLoneEscMs. A sequence or
// string that goes quiet for kReportQuietMs, or runs past its length bound,
// is given up, so a report that never ends cannot swallow the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace doorkit {

class KeyFilter {
 public:
  static constexpr int64_t kLoneEscMs = 250;
  static constexpr int64_t kReportQuietMs = 1000;
  static constexpr size_t kMaxSequence = 64;  // bytes after ESC [ or ESC O
  static constexpr size_t kMaxString = 512;   // bytes between ESC X and ST

  // Appends the keys among `n` bytes that arrived at `now_ms` to `keys`.
  void feed(const uint8_t* in, size_t n, int64_t now_ms, std::string& keys);
  // Lets a held ESC through, or gives up a quiet report, once its time is
  // up. Called on every round of the kit's watch.
  void tick(int64_t now_ms, std::string& keys);
  // The caller's input was flushed: an ESC held now is stale and never
  // becomes a key, but a report that has begun is still followed to its end.
  void drop_held();
  // Forgets any report in progress (the line was another program's).
  void reset();

  // True while bytes are held back (an ESC, or a report not yet ended).
  bool in_sequence() const { return state_ != State::kText; }

 private:
  enum class State {
    kText,
    kEsc,
    kCsi,
    kSs3,
    kString,
    kStringEsc,
    kC1Csi,
    kC1String,
    kC1StringEsc
  };
  void step(uint8_t b, int64_t now_ms, std::string& keys);
  void step_c1(uint8_t b, int64_t now_ms, std::string& keys);
  void text(uint8_t b, int64_t now_ms, std::string& keys);
  void release_esc(std::string& keys);
  // Hands on the bytes held since an 8-bit introducer: they were typed.
  void release_held(std::string& keys);

  State state_ = State::kText;
  int64_t last_ms_ = 0;  // when the last byte of a held sequence came
  size_t length_ = 0;    // bytes of the current sequence or string
  bool esc_stale_ = false;
  std::string held_;          // bytes since an 8-bit introducer
  bool held_params_ = false;  // a 0x9B sequence has had a parameter byte
  bool held_stale_ = false;   // flushed: the held bytes are never keys
};

}  // namespace doorkit
