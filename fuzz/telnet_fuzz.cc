// Telnet input filter: arbitrary bytes in arbitrary chunks must never crash
// it, the way bytes are split into reads must never change what comes out,
// and in binary mode any data escaped by encode() must come back exactly,
// whatever well-formed commands are mixed in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/telnet.h"

namespace {

using util::TelnetCodec;

std::string decode_in_chunks(bool binary, const std::string& wire, FuzzedDataProvider& cuts) {
  TelnetCodec codec(true);
  codec.set_binary(binary);
  std::string out;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t n = cuts.ConsumeIntegralInRange<size_t>(1, wire.size() - pos);
    codec.decode(reinterpret_cast<const uint8_t*>(wire.data()) + pos, n, out);
    pos += n;
  }
  return out;
}

std::string decode_whole(bool binary, const std::string& wire) {
  TelnetCodec codec(true);
  codec.set_binary(binary);
  std::string out;
  codec.decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), out);
  return out;
}

// One well-formed telnet command: a two-byte command, an option negotiation
// or a subnegotiation whose body is escaped as a sender must.
std::string random_command(FuzzedDataProvider& fdp) {
  const char iac = static_cast<char>(0xFF);
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      // NOP .. GA (241-249); SB (250) and the negotiations are built below.
      char cmd = static_cast<char>(fdp.ConsumeIntegralInRange<int>(241, 249));
      return std::string{iac, cmd};
    }
    case 1: {
      char verb = static_cast<char>(fdp.ConsumeIntegralInRange<int>(251, 254));
      return std::string{iac, verb, static_cast<char>(fdp.ConsumeIntegral<uint8_t>())};
    }
    default: {
      uint8_t opt = fdp.ConsumeIntegral<uint8_t>();
      std::string body = fdp.ConsumeRandomLengthString(64);
      std::string sb{iac, static_cast<char>(0xFA), static_cast<char>(opt)};
      for (char c : body) {
        sb.push_back(c);
        if (c == iac) sb.push_back(iac);
      }
      sb += std::string{iac, static_cast<char>(0xF0)};
      return sb;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool binary = fdp.ConsumeBool();

  // 1. Raw bytes: chunking must not matter.
  std::string raw = fdp.ConsumeRandomLengthString(4096);
  {
    std::string whole = decode_whole(binary, raw);
    if (decode_in_chunks(binary, raw, fdp) != whole) std::abort();
  }

  // 2. Escaped data with commands mixed in, binary mode: exactly the data.
  TelnetCodec enc(true);
  std::string expect, wire;
  while (fdp.remaining_bytes() > 0) {
    std::string piece = fdp.ConsumeRandomLengthString(256);
    expect += piece;
    wire += enc.encode(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (fdp.ConsumeBool()) wire += random_command(fdp);
  }
  if (decode_in_chunks(true, wire, fdp) != expect) std::abort();
  return 0;
}
