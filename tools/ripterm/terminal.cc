#include "ripterm/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "ripterm/line_io.h"

namespace ripterm {

namespace {

constexpr int kMouseButtonFlag = 1024;
// How long a terminal that waits for the sender's ZRQINIT keeps waiting
// after the block-mode line: about as long as lrzsz sz asks before it gives
// up.
constexpr int64_t kZrqinitWaitMs = 60000;

// Host commands may carry control characters written as ^M, ^[ and so on.
std::string expand_host_command(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) {
        // The low five bits give the control code in either letter case: ^M and ^m are both 13, ^[
        // is 27. A caret before any other character, or at the very end, stays literal.
        out += static_cast<char>(c & 0x1F);
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool unsafe_name(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos;
}

bool fd_is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// cache_ reads options_, not the moved-from parameter, and so depends on options_ being declared
// first in the class.
Terminal::Terminal(Options options) : options_(std::move(options)), cache_(options_.cache_dir) {}

int64_t Terminal::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() - start_;
}

void Terminal::log(LogEntry::Kind kind, std::string bytes, std::string note) {
  // The entry is stamped with taken_in_, so code that consumes input must update that before it
  // logs.
  LogEntry e{kind, taken_in_, now_ms(), std::move(bytes), std::move(note)};
  results_.log.push_back(e);
  if (on_log) on_log(e);
}

void Terminal::send(std::string bytes, std::string note, int delay_ms, bool raw) {
  // One line, one order: nothing overtakes a reply that is still waiting.
  int64_t due = now_ms() + delay_ms;
  // Keeps the queue sorted by due time: a click sent with no delay behind a reply due at 500 ms is
  // also due at 500. flush_due and run() can then look at the front alone.
  if (!pending_.empty()) due = std::max(due, pending_.back().due);
  pending_.push_back(Pending{due, std::move(bytes), std::move(note), raw});
}

void Terminal::flush_due(bool everything) {
  while (!pending_.empty() && (everything || pending_.front().due <= now_ms())) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    // Once the line is gone, queued entries are discarded and not recorded as sent.
    if (eof_ || closed_) continue;
    write_line(p.bytes, p.raw);
    results_.sent += p.bytes;
    log(LogEntry::Kind::kSent, p.bytes, p.note);
  }
}

void Terminal::write_line(const std::string& data, bool raw) {
  // One failed write silences later ones, but reading goes on: the end of the session is still
  // decided by read_line.
  if (line_broken_) return;
  const std::string wire = options_.telnet && !raw ? TelnetFilter::encode(data) : data;
  if (!write_all(fd_, wire, is_socket_)) line_broken_ = true;
}

bool Terminal::read_line(std::string& data) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      std::string_view raw(buf, static_cast<size_t>(n));
      std::string relayed;
      if (options_.host_relay == HostRelay::kCrlf) {
        // What such a host makes of the door's output before it reaches
        // the caller's wire.
        for (char c : raw) {
          if (c == '\n') relayed += '\r';
          relayed += c;
        }
        // raw now views relayed, which is why relayed is declared outside this block.
        raw = relayed;
      }
      results_.wire.append(raw);
      const size_t from = data.size();
      if (options_.telnet) {
        telnet_.decode(raw, data);
      } else {
        data.append(raw);
      }
      // The check comes after decoding, so the telnet state stays in step even for dropped bytes.
      // They remain in results_.wire but reach neither results_.received nor the parser.
      if (lost_until_ >= 0 && now_ms() < lost_until_) {
        log(LogEntry::Kind::kIgnored, data.substr(from), "lost: just after the closing OO");
        data.resize(from);
        return true;
      }
      results_.received.append(data, from, std::string::npos);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet: the line is still up, and the caller gets data unchanged.
    if (n < 0 && errno == EAGAIN) return true;
    // 0, or EIO from a pty master whose slave side is gone: the line is down.
    return false;
  }
}

void Terminal::run(int fd) {
  using namespace std::chrono;
  start_ = 0;
  start_ = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  fd_ = fd;
  is_socket_ = fd_is_socket(fd);
  while (advance_script()) {
    flush_due(false);
    if (awaiting_zrqinit_ && now_ms() >= armed_until_) give_up_on_zrqinit();
    if (eof_ || closed_) break;
    int64_t wake = -1;
    if (!pending_.empty()) wake = pending_.front().due;
    if (sleep_until_ >= 0 && (wake < 0 || sleep_until_ < wake)) wake = sleep_until_;
    if (awaiting_zrqinit_ && (wake < 0 || armed_until_ < wake)) wake = armed_until_;
    const int timeout = wake < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wake - now_ms()));
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    std::string data;
    if (!read_line(data)) {
      eof_ = true;
      break;
    }
    take_input(std::move(data));
    if (eof_ || closed_) break;
  }
  if (awaiting_zrqinit_) {
    // The line ended before the sender asked: what came is still parsed.
    awaiting_zrqinit_ = false;
    for (char c : std::exchange(armed_, {})) parser_.feed(c);
  }
  taken_in_ = results_.received.size();
  parser_.finish();
  for (const Event& e : parser_.take()) {
    results_.events.push_back(e);
    if (on_event) on_event(e);
  }
  if (eof_) log(LogEntry::Kind::kEof, "", "");
}

// More of the same read: whatever the line brings within `ms`.
void Terminal::read_on(int ms, std::string& data) {
  const int64_t until = now_ms() + ms;
  for (int64_t left = ms; left > 0; left = until - now_ms()) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // The line's end is left for the next read to find.
    if (r <= 0 || !read_line(data)) return;
  }
}

void Terminal::take_input(std::string data) {
  size_t i = 0;
  while (i < data.size()) {
    if (awaiting_zrqinit_) {
      armed_.append(data, i, std::string::npos);
      if (armed_.find(kZrqinitStart) == std::string::npos) return;
      awaiting_zrqinit_ = false;
      data = start_block_download(std::exchange(armed_, {}));
      i = 0;
      if (eof_) break;
      continue;
    }
    if (opens_own_download(data[i])) {
      data = run_own_download(data.substr(i));
      i = 0;
      if (eof_) break;
      continue;
    }
    parser_.feed(data[i++]);
    taken_in_ = parser_.offset();
    if (!parser_.has_events()) continue;
    for (const Event& e : parser_.take()) handle(e);
    if (transfer_due_) {
      transfer_due_ = false;
      flush_due(false);
      data.erase(0, i);
      i = 0;
      if (options_.block_mode_read_ms >= 0) read_on(options_.block_mode_read_ms, data);
      if (options_.zmodem_start == ZmodemStart::kZrqinit) {
        awaiting_zrqinit_ = true;
        armed_until_ = now_ms() + kZrqinitWaitMs;
        continue;
      }
      std::string held;
      if (options_.hold_same_read && !data.empty()) {
        // Not taken in yet: it joins `received` where the terminal takes it.
        held = std::exchange(data, {});
        results_.received.resize(results_.received.size() - held.size());
        log(LogEntry::Kind::kHeld, held, "read with the block-mode line, kept from the receiver");
      }
      data = start_block_download(data);
      if (!held.empty()) {
        results_.received.insert(results_.transfers.back().end, held);
        data.insert(0, held);
      }
      if (eof_) break;
    }
    if (!advance_script()) return;
    flush_due(false);
  }
  if (eof_) {
    // Whatever came before the line dropped is still parsed.
    for (; i < data.size(); ++i) parser_.feed(data[i]);
    taken_in_ = parser_.offset();
    for (const Event& e : parser_.take()) handle(e);
  }
}

void Terminal::handle(const Event& e) {
  results_.events.push_back(e);
  if (on_event) on_event(e);
  switch (e.kind) {
    case Event::Kind::kVersionQuery:
      if (!options_.version.empty())
        send(options_.version, "version (ESC[!)", options_.reply_delay_ms);
      break;
    case Event::Kind::kDeviceAttributesQuery:
      if (!options_.da_reply.empty())
        send(options_.da_reply, "device attributes (ESC[c)", options_.reply_delay_ms);
      break;
    case Event::Kind::kCommand:
      if (e.command.ok) handle_command(e.command);
      break;
    case Event::Kind::kText:
    case Event::Kind::kDropped:
      break;
  }
}

// Fields are dereferenced without a check, so this must be called only for commands whose ok flag
// is set, as handle() does.
void Terminal::handle_command(const Command& c) {
  const std::string key = c.key();
  if (key == "1K") {
    buttons_.clear();
    regions_.clear();
  } else if (key == "#") {
    // Seals only what exists now; a button or region added later waits for the next "#". The
    // script can hit sealed ones only, so it doesn't click into a half-drawn scene.
    for (Button& b : buttons_) b.sealed = true;
    for (MouseRegion& m : regions_) m.sealed = true;
  } else if (key == "1B") {
    // The style stays in force for the buttons that follow. Each takes its size and clickability
    // when created, so a later style leaves existing buttons alone.
    style_wid_ = static_cast<int>(*c.field("wid"));
    style_hgt_ = static_cast<int>(*c.field("hgt"));
    style_flags_ = static_cast<int>(*c.field("flags"));
  } else if (key == "1U") {
    Button b;
    b.x0 = static_cast<int>(*c.field("x0"));
    b.y0 = static_cast<int>(*c.field("y0"));
    b.x1 = static_cast<int>(*c.field("x1"));
    b.y1 = static_cast<int>(*c.field("y1"));
    // A style size overrides the command's own far corner, but only when both dimensions are
    // positive. Corners are inclusive: x0 = 10 with width 50 gives x1 = 59.
    if (style_wid_ > 0 && style_hgt_ > 0) {
      b.x1 = b.x0 + style_wid_ - 1;
      b.y1 = b.y0 + style_hgt_ - 1;
    }
    b.hotkey = static_cast<int>(*c.field("hotkey"));
    ButtonText t = split_button_text(c.text);
    b.icon = std::move(t.icon);
    b.label = std::move(t.label);
    b.host_command = std::move(t.host_command);
    b.clickable = (style_flags_ & kMouseButtonFlag) != 0;
    buttons_.push_back(std::move(b));
  } else if (key == "1M") {
    MouseRegion m;
    m.num = static_cast<int>(*c.field("num"));
    m.x0 = static_cast<int>(*c.field("x0"));
    m.y0 = static_cast<int>(*c.field("y0"));
    m.x1 = static_cast<int>(*c.field("x1"));
    m.y1 = static_cast<int>(*c.field("y1"));
    m.host_command = c.text;
    regions_.push_back(std::move(m));
  } else if (key == "1\x1b") {
    if (*c.field("mode") == 0 && c.text == "$RIPVER$") {
      if (!options_.version.empty())
        send(options_.version, "version ($RIPVER$)", options_.reply_delay_ms);
    } else {
      log(LogEntry::Kind::kIgnored, "", "RIP_QUERY " + escape_c(c.raw));
    }
  } else if (key == "1F") {
    answer_file_query(c);
  } else if (key == "9\x1b") {
    std::string why;
    if (block_mode_wanted(c, why)) {
      // Only a flag, since the bytes still to go to rz are in take_input's hands.
      transfer_due_ = true;
    } else {
      log(LogEntry::Kind::kIgnored, "", "RIP_ENTER_BLOCK_MODE " + escape_c(c.raw) + ": " + why);
    }
  }
}

void Terminal::answer_file_query(const Command& c) {
  const int64_t mode = *c.field("mode");
  const std::string& name = c.text;
  std::string why;
  if (mode > 4) {
    why = "mode above 04";
  } else if (name.empty()) {
    why = "no file name";
  } else if (unsafe_name(name)) {
    why = "name holds .., / or \\";
  }
  if (why.empty() && options_.unanswered.count(name)) why = "left unanswered on purpose";
  if (!why.empty()) {
    log(LogEntry::Kind::kIgnored, "", "RIP_FILE_QUERY " + escape_c(c.raw) + ": " + why);
    return;
  }
  // Mode 0 answers are bare; for a 2048-byte file, mode 2 gives "1.2048" and then the line end.
  const std::string eol = mode == 0 ? "" : options_.crlf ? "\r\n" : "\r";
  const std::vector<CacheFile> found = cache_.find(name);
  std::string reply;
  if (found.empty()) {
    reply = "0";
  } else if (mode <= 1) {
    reply = "1";
  } else {
    // Size and local modification time come from the first match, while mode 4 repeats the name as
    // the host spelled it.
    const struct stat& st = found.front().st;
    const std::string size = std::to_string(static_cast<long long>(st.st_size));
    char stamp[32] = "";
    struct tm tm {};
    const time_t mtime = st.st_mtime;
    localtime_r(&mtime, &tm);
    strftime(stamp, sizeof stamp, "%m/%d/%y.%H:%M:%S", &tm);
    if (mode == 2) {
      reply = "1." + size;
    } else if (mode == 3) {
      reply = "1." + size + "." + stamp;
    } else {
      reply = "1." + name + "." + size + "." + stamp;
    }
  }
  send(reply + eol, "file query " + name, options_.reply_delay_ms);
}

// The first failed test sets why. The "<>" test must precede the name test, which cuts two
// characters off the text and would underflow on a shorter one.
bool Terminal::block_mode_wanted(const Command& c, std::string& why) const {
  const std::string_view text = c.text;
  if (*c.field("mode") != 0) {
    why = "not a download";
  } else if (*c.field("proto") != 7) {
    why = "not Zmodem";
  } else if (*c.field("file_type") < 1 || *c.field("file_type") > 4) {
    why = "file type not 01-04";
  } else if (!text.ends_with("<>")) {
    why = "no <>";
  } else if (unsafe_name(text.substr(0, text.size() - 2))) {
    why = "name holds .., / or \\";
  } else if (!c.ended_line) {
    // What follows the command goes straight to rz, so another command on the same line would
    // never reach the parser.
    why = "not the last command of its line";
  } else {
    return true;
  }
  return false;
}

// Carries out steps until one has to wait. A waiting step returns true without advancing step_, so
// the next call tries it again; false means the line is closed.
bool Terminal::advance_script() {
  while (!closed_ && step_ < options_.script.size()) {
    const Step& s = options_.script[step_];
    switch (s.kind) {
      case Step::Kind::kClick: {
        auto it = std::find_if(buttons_.begin(), buttons_.end(), [&](const Button& b) {
          return b.clickable && b.sealed && !b.used && !b.host_command.empty() && b.label == s.text;
        });
        if (it == buttons_.end()) return true;
        const std::string host = expand_host_command(it->host_command);
        // The click takes the caller off this screen: none of its buttons
        // or regions answers a later step, even before the host replaces them.
        for (Button& b : buttons_) b.used = true;
        for (MouseRegion& m : regions_) m.used = true;
        send(host, "click " + s.text, 0);
        break;
      }
      case Step::Kind::kMouse: {
        std::string host;
        bool hit = false;
        // Regions win over buttons, and within each list the earliest match wins. Edges count as
        // inside.
        for (const MouseRegion& m : regions_) {
          if (m.sealed && !m.used && !m.host_command.empty() && s.x >= m.x0 && s.x <= m.x1 &&
              s.y >= m.y0 && s.y <= m.y1) {
            host = m.host_command;
            hit = true;
            break;
          }
        }
        for (size_t k = 0; !hit && k < buttons_.size(); ++k) {
          const Button& b = buttons_[k];
          if (b.clickable && b.sealed && !b.used && !b.host_command.empty() && s.x >= b.x0 &&
              s.x <= b.x1 && s.y >= b.y0 && s.y <= b.y1) {
            host = b.host_command;
            hit = true;
          }
        }
        if (!hit) return true;
        for (Button& b : buttons_) b.used = true;
        for (MouseRegion& m : regions_) m.used = true;
        send(expand_host_command(host), "mouse " + std::to_string(s.x) + "," + std::to_string(s.y),
             0);
        break;
      }
      case Step::Kind::kKey:
        send(s.text, "key", 0);
        break;
      case Step::Kind::kRaw:
        send(s.text, "raw", 0, true);
        break;
      case Step::Kind::kWait: {
        // The search resumes behind the previous match, so two waits for ">" need two of them: in
        // "ab>cd>" they leave wait_from_ at 3, then 6. Text that arrived before the step began
        // counts, as does text split across reads.
        const size_t at = results_.received.find(s.text, wait_from_);
        if (at == std::string::npos) return true;
        wait_from_ = at + s.text.size();
        break;
      }
      case Step::Kind::kSleep:
        // The deadline is set on the first visit only, as the step is retried until it passes;
        // run() uses it for its poll timeout.
        if (sleep_until_ < 0) sleep_until_ = now_ms() + s.ms;
        if (now_ms() < sleep_until_) return true;
        sleep_until_ = -1;
        break;
      case Step::Kind::kClose:
        // Replies already due still go out; later ones are lost with the line.
        flush_due(false);
        // Ends the connection even if another process holds a copy of the descriptor, which
        // close() alone would not do.
        if (is_socket_) shutdown(fd_, SHUT_RDWR);
        close(fd_);
        closed_ = true;
        break;
    }
    ++step_;
    results_.steps_done = step_;
    log(s.kind == Step::Kind::kClose ? LogEntry::Kind::kClosed : LogEntry::Kind::kStep, "",
        s.source);
  }
  return !closed_;
}

}  // namespace ripterm
