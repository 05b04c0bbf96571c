// Telnet input filtering on libtelnet in proxy mode: the library only parses,
// it never answers or starts a negotiation of its own, so whatever the BBS
// agreed with the caller before the door started stays as it was.
#include "doorkit/telnet.h"

#include <libtelnet.h>

#include <cstring>

namespace doorkit {

struct TelnetCodec::Impl {
  telnet_t* telnet = nullptr;
  std::string* out = nullptr;  // where the current decode() appends
  bool binary = false;
  // The last data byte was a CR: a LF or NUL right after it belongs to the
  // same end of line and is dropped. The CR itself goes out at once, so a
  // client that sends a bare CR is not kept waiting for its next key.
  bool after_cr = false;

  void data(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (after_cr) {
        after_cr = false;
        if (c == '\n' || c == '\0') continue;
      }
      out->push_back(c);
      if (c == '\r' && !binary) after_cr = true;
    }
  }

  static void on_event(telnet_t*, telnet_event_t* ev, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Commands, option negotiation and subnegotiations are dropped; in proxy
    // mode libtelnet emits no SEND events for what it receives.
    if (ev->type == TELNET_EV_DATA) self->data(ev->data.buffer, ev->data.size);
    if (ev->type == TELNET_EV_COMPRESS && ev->compress.state) self->compress_began = true;
  }

  // libtelnet starts inflating everything after IAC SB COMPRESS2 IAC SE even
  // in proxy mode. No caller compresses towards a BBS, so such a sequence is
  // noise: the parser is started afresh right after it. Input is fed in
  // pieces that end at every SE byte (0xF0), so nothing has gone through
  // inflate by the time the event is seen.
  void feed(const char* p, size_t n) {
    while (n > 0) {
      const void* se = std::memchr(p, 0xF0, n);
      size_t len = se ? static_cast<size_t>(static_cast<const char*>(se) - p) + 1 : n;
      telnet_recv(telnet, p, len);
      if (compress_began) {
        telnet_free(telnet);
        telnet = telnet_init(nullptr, &Impl::on_event, TELNET_FLAG_PROXY, this);
        compress_began = false;
        if (!telnet) return;
      }
      p += len;
      n -= len;
    }
  }
  bool compress_began = false;
};

TelnetCodec::TelnetCodec(bool double_iac)
    : impl_(std::make_unique<Impl>()), double_iac_(double_iac) {
  impl_->telnet = telnet_init(nullptr, &Impl::on_event, TELNET_FLAG_PROXY, impl_.get());
}

TelnetCodec::~TelnetCodec() {
  if (impl_->telnet) telnet_free(impl_->telnet);
}

void TelnetCodec::decode(const uint8_t* in, size_t n, std::string& out) {
  if (n == 0) return;
  if (!impl_->telnet) {
    // Allocation failed at construction: pass data through rather than lose it.
    out.append(reinterpret_cast<const char*>(in), n);
    return;
  }
  impl_->out = &out;
  impl_->feed(reinterpret_cast<const char*>(in), n);
  impl_->out = nullptr;
}

std::string TelnetCodec::encode(const uint8_t* in, size_t n) const {
  std::string wire;
  wire.reserve(n + n / 16);
  for (size_t i = 0; i < n; ++i) {
    wire.push_back(static_cast<char>(in[i]));
    if (in[i] == 0xFF && double_iac_) wire.push_back(static_cast<char>(0xFF));
  }
  return wire;
}

void TelnetCodec::set_binary(bool on) {
  impl_->binary = on;
  if (on) impl_->after_cr = false;
}

}  // namespace doorkit
