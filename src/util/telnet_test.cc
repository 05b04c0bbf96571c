#include "util/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

using namespace std::string_literals;

std::string decode_chunks(TelnetCodec& codec, const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks)
    codec.decode(reinterpret_cast<const uint8_t*>(c.data()), c.size(), out);
  return out;
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> chunks;
  bool binary;
  std::string want;
};

const std::string IAC = "\xFF";

TEST(TelnetCodec, Decode) {
  const std::vector<DecodeCase> cases = {
      {"plain", {"hello"}, false, "hello"},
      {"iac iac is one 0xFF",
       {"a" + IAC + IAC + "b"},
       false,
       "a\xFF"
       "b"},
      {"iac iac split",
       {"a" + IAC, IAC + "b"},
       false,
       "a\xFF"
       "b"},
      {"negotiation mid data",
       {"ab" + IAC + "\xFB\x01" + "cd" + IAC +
        "\xFD\x03"
        "e"},
       false,
       "abcde"},
      {"negotiation split byte by byte", {"x", IAC, "\xFE", "\x18", "y"}, false, "xy"},
      {"two-byte commands", {"a" + IAC + "\xF1" + IAC + "\xF6" + "b"}, false, "ab"},
      {"subnegotiation with escaped iac",
       {"a" + IAC +
        "\xFA\x18"
        "\x00xterm"s +
        IAC + IAC + IAC +
        "\xF0"
        "b"},
       false,
       "ab"},
      {"subnegotiation split",
       {"a" + IAC + "\xFA\x1F", "\x00\x50"s, "\x00\x18"s + IAC,
        "\xF0"
        "b"},
       false,
       "ab"},
      {"compression start is only noise",
       {"a" + IAC + "\xFA\x56" + IAC +
        "\xF0"
        "bc"},
       false,
       "abc"},
      {"malformed subnegotiation ends at the stray command",
       {"a" + IAC + "\xFA\x27\x01" + IAC + "\xF1" + "bc"},
       false,
       "abc"},
      {"subnegotiation option 0xFF is an option, not an IAC",
       {"a" + IAC + "\xFA" + IAC + "x" + IAC + "\xF0" + "b"},
       false,
       "ab"},
      {"negotiation of option 0xFF",
       {"a" + IAC + "\xFB" + IAC + "\xFA\x56" + "b"},
       false,
       "a\xFA\x56"
       "b"},
      {"cr nul", {std::string("a\r\0b", 4)}, false, "a\rb"},
      {"cr lf", {"a\r\nb"}, false, "a\rb"},
      {"cr at chunk end then lf", {"a\r", "\nb"}, false, "a\rb"},
      {"cr at chunk end then nul", {"a\r", std::string("\0b", 2)}, false, "a\rb"},
      {"bare cr stays", {"a\rb"}, false, "a\rb"},
      {"cr cr lf", {"\r\r\n"}, false, "\r\r"},
      {"lone lf stays", {"a\nb"}, false, "a\nb"},
      {"nul not after cr stays", {std::string("\0", 1)}, false, std::string("\0", 1)},
      {"cr then command then lf", {"a\r" + IAC + "\xF1" + "\n"}, false, "a\r"},
      {"binary keeps cr lf and cr nul",
       {std::string("\r\n\r\0", 4)},
       true,
       std::string("\r\n\r\0", 4)},
      {"binary still filters iac", {IAC + "\xFB\x00"s + IAC + IAC}, true, "\xFF"},
  };
  for (const auto& c : cases) {
    TelnetCodec codec(true);
    codec.set_binary(c.binary);
    EXPECT_EQ(decode_chunks(codec, c.chunks), c.want) << c.name;
  }
}

TEST(TelnetCodec, BinaryCanBeSwitchedOff) {
  TelnetCodec codec(true);
  codec.set_binary(true);
  EXPECT_EQ(decode_chunks(codec, {"\r\n"}), "\r\n");
  codec.set_binary(false);
  EXPECT_EQ(decode_chunks(codec, {"\r\n"}), "\r");
}

TEST(TelnetCodec, EncodeDoublesIacOnlyWhenAsked) {
  const uint8_t data[] = {'a', 0xFF, 0xFF, '\r', '\n', 0};
  std::string raw(reinterpret_cast<const char*>(data), sizeof data);
  TelnetCodec doubling(true), plain(false);
  EXPECT_EQ(doubling.encode(data, sizeof data), std::string("a\xFF\xFF\xFF\xFF\r\n\0", 8));
  EXPECT_EQ(plain.encode(data, sizeof data), raw);
}

TEST(TelnetCodec, EveryByteSurvivesEncodeThenDecodeInBinary) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  TelnetCodec codec(true);
  codec.set_binary(true);
  std::string wire = codec.encode(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  // Fed one byte at a time so every IAC pair is split.
  std::string out;
  for (char ch : wire) codec.decode(reinterpret_cast<const uint8_t*>(&ch), 1, out);
  EXPECT_EQ(out, all);
}

}  // namespace
}  // namespace util
