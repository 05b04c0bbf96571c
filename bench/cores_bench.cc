// The pure cores the door spends its CPU in: telnet encoding and decoding,
// reading a file-query reply, drawing on the console model.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "doorkit/console.h"
#include "doorkit/doorkit.h"
#include "icons/rules.h"
#include "support/kit_rig.h"
#include "util/telnet.h"

namespace {

// Zmodem-like data: random bytes (one in 256 is 0xFF), or 0xFF-rich.
std::string data(size_t n, bool rich) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rich && gen() % 4 == 0 ? 0xFF : gen() & 0xFF);
  return s;
}

void TelnetEncode(benchmark::State& state) {
  const std::string in = data(64 * 1024, state.range(0) != 0);
  util::TelnetCodec codec(true);
  std::string wire;
  for (auto _ : state) {
    codec.encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(TelnetEncode)->Arg(0)->Arg(1)->ArgName("ff_rich");

void TelnetDecode(benchmark::State& state) {
  util::TelnetCodec encoder(true);
  const std::string raw = data(64 * 1024, state.range(0) != 0);
  const std::string in = encoder.encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  util::TelnetCodec codec(true);
  std::string out;
  for (auto _ : state) {
    out.clear();
    codec.decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(TelnetDecode)->Arg(0)->Arg(1)->ArgName("ff_rich");

// One reply as the survey reads it: the kit's line editing and echo, then
// the classification.
void ReplyReading(benchmark::State& state) {
  testsupport::KitRig rig;
  doorkit::Kit& kit = rig.start();
  std::string echo;
  for (auto _ : state) {
    rig.line->feed("1.12345\r");
    echo.clear();
    std::string reply = kit.read_reply(10, {}, echo);
    benchmark::DoNotOptimize(glyph::icons::classify_reply(reply, 12345));
  }
}
BENCHMARK(ReplyReading);

void ConsoleDrawing(benchmark::State& state) {
  doorkit::Screen screen;
  const std::string text = "      ICON FOUND         \r\n 1.12345 checking A.ICN    ";
  for (auto _ : state) {
    screen.gotoxy(27, 14);
    screen.write(text);
    benchmark::DoNotOptimize(screen.version());
  }
}
BENCHMARK(ConsoleDrawing);

}  // namespace

BENCHMARK_MAIN();
