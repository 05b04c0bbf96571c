// Telnet input filtering. A small state machine of our own rather than a
// library: the door only has to drop what is not data, never to answer, and
// its outcome must not depend on how the input happened to be split into
// reads. (A general telnet library in proxy mode still starts inflating
// after a COMPRESS2 subnegotiation, and its recovery from a malformed
// subnegotiation lost data at some read boundaries and not at others.)
#include "util/telnet.h"

#include <algorithm>
#include <cstring>

namespace util {

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kWill = 251, kSb = 250, kSe = 240;
// A subnegotiation longer than this is no subnegotiation a caller sends: the
// filter gives up on it rather than swallow the rest of the call.
constexpr size_t kMaxSubnegotiation = 4096;

}  // namespace

struct TelnetCodec::Impl {
  enum class State { kData, kIac, kOption, kSbOption, kSb, kSbIac } state = State::kData;
  size_t sb_length = 0;
  bool binary = false;
  // The last data byte was a CR: a LF or NUL right after it belongs to the
  // same end of line and is dropped. The CR itself goes out at once, so a
  // client that sends a bare CR is not kept waiting for its next key.
  bool after_cr = false;

  void data(uint8_t c, std::string& out) {
    if (after_cr) {
      after_cr = false;
      if (c == '\n' || c == '\0') return;
    }
    out.push_back(static_cast<char>(c));
    if (c == '\r' && !binary) after_cr = true;
  }

  // The byte after an IAC (outside a subnegotiation).
  void command(uint8_t c, std::string& out) {
    if (c == kIac) {
      data(c, out);
      state = State::kData;
    } else if (c == kSb) {
      state = State::kSbOption;
      sb_length = 0;
    } else if (c >= kWill && c <= kDont) {
      state = State::kOption;  // its option byte follows, whatever its value
    } else {
      state = State::kData;  // NOP, GA, AYT, a stray SE, ...: dropped
    }
  }

  // Where the run of data bytes that data() would pass on unchanged, from
  // p[i], ends: at the next IAC, or CR outside binary mode. A Zmodem
  // receiver's answers and a pasted line are mostly such runs. A short run
  // is found byte by byte; past that, memchr takes over.
  bool stops_run(uint8_t c) const { return c == kIac || (c == '\r' && !binary); }

  size_t plain_end(const uint8_t* p, size_t i, size_t n) const {
    if (after_cr) return i;
    constexpr size_t kShortRun = 16;
    size_t end = i;
    for (const size_t near = std::min(n, i + kShortRun); end < near; ++end)
      if (stops_run(p[end])) return end;
    if (end == n) return n;
    const void* iac = std::memchr(p + end, kIac, n - end);
    size_t stop = iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - p) : n;
    if (!binary) {
      const void* cr = std::memchr(p + end, '\r', stop - end);
      if (cr) stop = static_cast<size_t>(static_cast<const uint8_t*>(cr) - p);
    }
    return stop;
  }

  void feed(const uint8_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = p[i];
      switch (state) {
        case State::kData:
          if (size_t stop = plain_end(p, i, n); stop > i) {
            out.append(reinterpret_cast<const char*>(p + i), stop - i);
            i = stop - 1;
          } else if (c == kIac) {
            state = State::kIac;
          } else {
            data(c, out);
          }
          break;
        case State::kIac:
          command(c, out);
          break;
        case State::kOption:
          state = State::kData;
          break;
        case State::kSbOption:
          state = State::kSb;  // the option byte, whatever its value
          break;
        case State::kSb:
          if (c == kIac)
            state = State::kSbIac;
          else if (++sb_length > kMaxSubnegotiation)
            state = State::kData;
          break;
        case State::kSbIac:
          if (c == kSe)
            state = State::kData;
          else if (c == kIac)
            state = State::kSb;  // an escaped 0xFF inside the subnegotiation
          else
            command(c, out);  // malformed: the subnegotiation ends here
          break;
      }
    }
  }
};

TelnetCodec::TelnetCodec(bool double_iac)
    : impl_(std::make_unique<Impl>()), double_iac_(double_iac) {}

TelnetCodec::~TelnetCodec() = default;

void TelnetCodec::decode(const uint8_t* in, size_t n, std::string& out) { impl_->feed(in, n, out); }

std::string TelnetCodec::encode(const uint8_t* in, size_t n) const {
  std::string wire;
  encode(in, n, wire);
  return wire;
}

bool TelnetCodec::changes(const uint8_t* in, size_t n) const {
  return double_iac_ && n > 0 && std::memchr(in, kIac, n) != nullptr;
}

// Runs between 0xFF bytes are copied whole: icons and Zmodem data hold few
// of them, and a byte-at-a-time loop was the relay's main cost.
void TelnetCodec::encode(const uint8_t* in, size_t n, std::string& wire) const {
  wire.clear();
  if (!double_iac_) {
    wire.append(reinterpret_cast<const char*>(in), n);
    return;
  }
  if (wire.capacity() < n + n / 8) wire.reserve(n + n / 8);
  const uint8_t* p = in;
  const uint8_t* end = in + n;
  while (p < end) {
    const void* hit = std::memchr(p, kIac, static_cast<size_t>(end - p));
    const uint8_t* stop = hit ? static_cast<const uint8_t*>(hit) + 1 : end;
    wire.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    if (hit) wire.push_back(static_cast<char>(kIac));
    p = stop;
  }
}

void TelnetCodec::set_binary(bool on) {
  impl_->binary = on;
  if (on) impl_->after_cr = false;
}

}  // namespace util
