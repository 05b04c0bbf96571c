// Telnet filtering for a socket line that carries raw telnet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace util {

class TelnetCodec {
 public:
  // double_iac: outgoing 0xFF is sent as IAC IAC (off where the host
  // already escapes, e.g. a passthru socket).
  explicit TelnetCodec(bool double_iac);
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // Appends the caller's data bytes to `out`: every telnet command and
  // subnegotiation removed, IAC IAC as one 0xFF, and (unless binary) CR NUL
  // and CR LF as one CR. State carries across calls. Sends nothing back.
  void decode(const uint8_t* in, size_t n, std::string& out);
  // Bytes to put on the wire for `n` data bytes.
  std::string encode(const uint8_t* in, size_t n) const;
  // The same into `wire`, which is overwritten and keeps its capacity, so a
  // line that reuses one buffer allocates only for its largest write.
  void encode(const uint8_t* in, size_t n, std::string& wire) const;
  // Whether encode() would change these bytes at all.
  bool changes(const uint8_t* in, size_t n) const;
  void set_binary(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool double_iac_;
};

}  // namespace util
