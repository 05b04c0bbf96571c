// Random bytes into the simulated terminal's RIPscrip parser, in two chunks
// split where the first byte says; whole and chunked must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ripterm/parser.h"
#include "ripterm/transcript.h"

namespace {

// Flattens the events into one string, so two parses compare with a single test; 1U commands also
// run split_button_text on the fuzzed text.
std::string render(const std::vector<ripterm::Event>& events) {
  std::string s;
  for (const ripterm::Event& e : events) {
    s += std::to_string(e.offset) + ripterm::describe(e) + "\n";
    if (e.kind == ripterm::Event::Kind::kCommand && e.command.key() == "1U") {
      const ripterm::ButtonText b = ripterm::split_button_text(e.command.text);
      s += b.icon + "|" + b.label + "|" + b.host_command + "\n";
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulus is one more than the length, so either chunk may be empty and a one-byte input
  // does not divide by zero: 4 bytes and a first byte of 7 give 7 % 5 = 2.
  const size_t cut = data[0] % (in.size() + 1);

  const std::string whole = render(ripterm::parse_all(in));
  ripterm::Parser p;
  p.feed(in.substr(0, cut));
  std::vector<ripterm::Event> events = p.take();
  p.feed(in.substr(cut));
  p.finish();
  for (ripterm::Event& e : p.take()) events.push_back(std::move(e));
  if (render(events) != whole) std::abort();
  return 0;
}
