// Reply reading: the input is what a caller's terminal sends while the door
// reads file-query replies with kit.read_line(10, {0x20, 0x7F}). The bytes
// arrive in chunks and at times picked from the input itself. After every
// line the buffer and the echo must be exactly what the line-editing rules
// give, and the classification of the stored text must hold its one firm
// rule: a reply is absent exactly when it begins with "0". The same bytes
// then go through the telnet decoder first, the way a socket line gets them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icons/rules.h"
#include "support/kit_rig.h"
#include "util/telnet.h"

namespace {

using doorkit::Kit;
using doorkit::KitExit;
using glyph::icons::classify_reply;
using glyph::icons::IconStatus;
using testsupport::KitRig;

constexpr int kMaxLen = 10;
constexpr uint8_t kLow = 0x20, kHigh = 0x7F;
// Long inputs add nothing past this and would only slow the run down.
constexpr size_t kMaxInput = 20'000;

void check(bool ok) {
  if (!ok) std::abort();
}

// A small deterministic generator seeded from the input, so the whole input
// stays the caller's bytes and the seed files read as plain replies.
struct Picks {
  uint64_t state;
  explicit Picks(const uint8_t* data, size_t size) : state(1469598103934665603ull) {
    for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 1099511628211ull;
  }
  uint32_t next(uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  }
};

// What the line-editing rules make of the bytes: each finished line's
// stored text and echo, and the unfinished one at the end.
struct Model {
  std::string stored, echo;

  // Returns true when `c` ends the line.
  bool take(uint8_t c) {
    if (c == '\r') {
      echo += "\n\r";
      return true;
    }
    if (c == '\b') {
      if (!stored.empty()) {
        stored.pop_back();
        echo += "\b \b";
      }
      return false;
    }
    if (c >= kLow && c <= kHigh && stored.size() < static_cast<size_t>(kMaxLen)) {
      stored += static_cast<char>(c);
      echo += static_cast<char>(c);
    }
    return false;
  }
};

void check_classification(const std::string& reply) {
  const uint64_t sizes[] = {0, 1, 1234, 99'999'999, 0x7FFF'FFFF, 0xFFFF'FFFF, uint64_t{1} << 32};
  bool absent = !reply.empty() && reply[0] == '0';
  for (uint64_t size : sizes) {
    IconStatus s = classify_reply(reply, size);
    check((s == IconStatus::kAbsent) == absent);
    // One reply names one size: it cannot match two neighbours.
    if (s == IconStatus::kCurrent) check(classify_reply(reply, size + 1) != IconStatus::kCurrent);
  }
}

// Bytes that may open a terminal report. The key filter holds or drops what
// follows them (its own target fuzzes that); here the caller types none, so
// the line-editing rules alone decide what is stored and echoed.
bool opens_report(uint8_t c) {
  return c == 0x1B || c == 0x90 || c == 0x98 || c == 0x9B || c == 0x9D || c == 0x9E || c == 0x9F;
}

void run_lines(std::string wire, Picks& picks) {
  std::erase_if(wire, [](char c) { return opens_report(static_cast<uint8_t>(c)); });
  KitRig rig;
  rig.info.seconds_left = 24 * 60 * 60;  // no time warnings inside the echo
  Kit& kit = rig.start(false);

  // Chunks arrive now or a little later, never long enough apart for the
  // inactivity watch to speak.
  int64_t when = rig.clock.now_ms();
  for (size_t pos = 0; pos < wire.size();) {
    size_t n = 1 + picks.next(picks.next(4) == 0 ? 600 : 12);
    n = std::min(n, wire.size() - pos);
    if (picks.next(8) == 0) when += picks.next(120);
    rig.line->at(when, wire.substr(pos, n));
    pos += n;
  }
  // The carrier drops a second after the last byte: the kit only sees it
  // once it waits on an empty queue, so every line sent in full is read.
  rig.line->drop_carrier_at(when + 1000);

  Model model;
  size_t next = 0;  // first byte the model has not taken
  size_t lines = 0, line_ends = 0;
  for (uint8_t c : wire) line_ends += c == '\r';
  try {
    for (;;) {
      const std::string stored = kit.read_line(kMaxLen, {kLow, kHigh});
      ++lines;

      model = Model{};
      bool ended = false;
      while (!ended && next < wire.size()) ended = model.take(static_cast<uint8_t>(wire[next++]));
      check(ended);

      check(stored.size() <= static_cast<size_t>(kMaxLen));
      for (char c : stored)
        check(static_cast<uint8_t>(c) >= kLow && static_cast<uint8_t>(c) <= kHigh);
      check(stored == model.stored);
      check(rig.line->sent == model.echo);
      rig.line->sent.clear();

      check_classification(stored);
    }
  } catch (const KitExit& e) {
    check(e.code == doorkit::ExitCode::kCarrierLost);
  }
  check(lines == line_ends);
  // The unfinished line echoed what it had stored, and nothing else.
  model = Model{};
  while (next < wire.size()) check(!model.take(static_cast<uint8_t>(wire[next++])));
  check(rig.line->sent == model.echo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size = std::min(size, kMaxInput);
  Picks picks(data, size);
  std::string raw(reinterpret_cast<const char*>(data), size);

  run_lines(raw, picks);

  // The socket-line path: telnet commands and CR NUL / CR LF pairs are gone
  // before the kit sees a byte.
  util::TelnetCodec codec(true);
  std::string decoded;
  for (size_t pos = 0; pos < raw.size();) {
    size_t n = std::min<size_t>(1 + picks.next(64), raw.size() - pos);
    codec.decode(data + pos, n, decoded);
    pos += n;
  }
  run_lines(decoded, picks);
  return 0;
}
