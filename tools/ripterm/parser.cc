#include "ripterm/parser.h"

#include <array>

namespace ripterm {

namespace {

// The width counts base-36 digits, so a field of two holds 0 to 1295.
struct FieldShape {
  const char* name;
  int width;
};

struct Layout {
  std::string_view key;
  const char* name;
  std::vector<FieldShape> fields;
  bool has_text;
};

// The commands this terminal decodes; anything else is kept as raw text.
const std::vector<Layout>& layouts() {
  // Keys are case-sensitive ("e" and "E" differ) and must stay unique. Fields are listed in the
  // order their digits stand in the command, since decoding goes by position alone.
  static const std::vector<Layout> table = {
      {"*", "RIP_RESET_WINDOWS", {}, false},
      {"#", "RIP_NO_MORE", {}, false},
      {"e", "RIP_ERASE_WINDOW", {}, false},
      {"E", "RIP_ERASE_VIEW", {}, false},
      {"w",
       "RIP_TEXT_WINDOW",
       {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}, {"wrap", 1}, {"size", 1}},
       false},
      {"v", "RIP_VIEWPORT", {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}}, false},
      {"W", "RIP_WRITE_MODE", {{"mode", 2}}, false},
      {"Y", "RIP_FONT_STYLE", {{"font", 2}, {"direction", 2}, {"size", 2}, {"res", 2}}, false},
      {"c", "RIP_COLOR", {{"color", 2}}, false},
      // Drawing, for the pictures of the screen.
      {"m", "RIP_MOVE", {{"x", 2}, {"y", 2}}, false},
      {"T", "RIP_TEXT", {}, true},
      {"X", "RIP_PIXEL", {{"x", 2}, {"y", 2}}, false},
      {"L", "RIP_LINE", {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}}, false},
      {"R", "RIP_RECTANGLE", {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}}, false},
      {"B", "RIP_BAR", {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}}, false},
      {"C", "RIP_CIRCLE", {{"x_center", 2}, {"y_center", 2}, {"radius", 2}}, false},
      {"=", "RIP_LINE_STYLE", {{"style", 2}, {"user_pat", 4}, {"thick", 2}}, false},
      {"S", "RIP_FILL_STYLE", {{"pattern", 2}, {"color", 2}}, false},
      {"@", "RIP_TEXT_XY", {{"x", 2}, {"y", 2}}, true},
      {"1K", "RIP_KILL_MOUSE_FIELDS", {}, false},
      {"1B",
       "RIP_BUTTON_STYLE",
       {{"wid", 2},
        {"hgt", 2},
        {"orient", 2},
        {"flags", 4},
        {"bevsize", 2},
        {"dfore", 2},
        {"dback", 2},
        {"bright", 2},
        {"dark", 2},
        {"surface", 2},
        {"grp_no", 2},
        {"flags2", 2},
        {"uline_col", 2},
        {"corner_col", 2},
        {"res", 6}},
       false},
      {"1U",
       "RIP_BUTTON",
       {{"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}, {"hotkey", 2}, {"flags", 1}, {"res", 1}},
       true},
      {"1I",
       "RIP_LOAD_ICON",
       {{"x", 2}, {"y", 2}, {"mode", 2}, {"clipboard", 1}, {"res", 2}},
       true},
      {"1M",
       "RIP_MOUSE",
       {{"num", 2}, {"x0", 2}, {"y0", 2}, {"x1", 2}, {"y1", 2}, {"clk", 1}, {"clr", 1}, {"res", 5}},
       true},
      {"1\x1b", "RIP_QUERY", {{"mode", 1}, {"res", 3}}, true},
      {"1F", "RIP_FILE_QUERY", {{"mode", 2}, {"res", 4}}, true},
      {"9\x1b",
       "RIP_ENTER_BLOCK_MODE",
       {{"mode", 1}, {"proto", 1}, {"file_type", 2}, {"res", 4}},
       true},
  };
  return table;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// A backslash makes the next byte literal; RIPscrip uses it for "\|", "\!"
// and "\\" inside text.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Whether the byte after `s` would be escaped by the backslashes `s` ends with.
bool ends_escaped(std::string_view s) {
  // Backslashes pair up from the left of the run, so only an odd count leaves one to act on the
  // next byte; two are just a literal backslash.
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

bool is_introducer(char c) { return c == '\x01' || c == '\x02'; }

}  // namespace

// "1A" is 1 * 36 + 10 = 46. Lower-case letters are refused. There is no overflow check: up to 12
// digits are sure to fit, and the widest field in the table has 6.
std::optional<int64_t> meganum(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    const int d = digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 36 + d;
  }
  return v;
}

// A field whose digits were bad is still found and gives 0, so check `ok` before relying on a
// value.
std::optional<int64_t> Command::field(std::string_view n) const {
  for (const Field& f : fields) {
    if (n == f.name) return f.value;
  }
  return std::nullopt;
}

Command decode_command(std::string_view raw, size_t offset) {
  Command c;
  c.raw = std::string(raw);
  c.offset = offset;
  size_t i = 0;
  // A level starts with 1 to 9 but may contain 0 after that; a leading 0 is taken as the command
  // letter instead.
  if (i < raw.size() && raw[i] >= '1' && raw[i] <= '9') {
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') c.level += raw[i++];
  }
  if (i >= raw.size()) {
    c.text = c.raw;
    return c;
  }
  c.letter = raw[i++];
  const Layout* layout = nullptr;
  for (const Layout& l : layouts()) {
    if (l.key == c.key()) layout = &l;
  }
  if (layout == nullptr) {
    c.text = c.raw;
    return c;
  }
  c.name = layout->name;
  c.ok = true;
  for (const FieldShape& shape : layout->fields) {
    // substr gives fewer digits when the command is cut short, and `i` moves only by what was
    // taken, so it never passes the end. For "m0A", x is 10 and y is empty, which clears `ok` but
    // still records both fields.
    Field f{shape.name, shape.width, std::string(raw.substr(i, shape.width)), 0};
    i += f.digits.size();
    const auto v = meganum(f.digits);
    if (f.digits.size() != static_cast<size_t>(shape.width) || !v) {
      c.ok = false;
    } else {
      f.value = *v;
    }
    c.fields.push_back(std::move(f));
  }
  // Text that trails a command without a text argument is ignored by a
  // terminal, but kept here so a transcript shows it.
  c.text = unescape(raw.substr(std::min(i, raw.size())));
  return c;
}

ButtonText split_button_text(std::string_view text) {
  ButtonText b;
  std::array<std::string*, 3> parts = {&b.icon, &b.label, &b.host_command};
  size_t part = 0;
  // At most two separators are used, so the host command keeps any later "<>": "A<>B<>C<>D" gives
  // "A", "B" and "C<>D". Without a separator the whole text is the icon.
  while (part < 2) {
    const size_t sep = text.find("<>");
    if (sep == std::string_view::npos) break;
    *parts[part++] = std::string(text.substr(0, sep));
    text.remove_prefix(sep + 2);
  }
  *parts[part] = std::string(text);
  return b;
}

void Parser::feed(std::string_view bytes) {
  for (char c : bytes) feed(c);
}

void Parser::feed(char c) {
  const size_t at = offset_++;
  switch (state_) {
    case State::kLineStart:
    case State::kText:
      if ((c == '!' && state_ == State::kLineStart) || is_introducer(c)) {
        introducer_ = c;
        introducer_offset_ = at;
        state_ = State::kIntroducer;
        return;
      }
      text_byte(c, at);
      return;
    case State::kIntroducer:
      if (c == '|') {
        flush_text();
        state_ = State::kCommand;
        command_.clear();
        command_offset_ = at;
        return;
      }
      // Not a RIPscrip line after all: both bytes are plain text.
      text_byte(introducer_, introducer_offset_);
      if (is_introducer(c)) {
        introducer_ = c;
        introducer_offset_ = at;
        state_ = State::kIntroducer;
        return;
      }
      text_byte(c, at);
      return;
    case State::kCommand:
      if (c == '|' && !ends_escaped(command_)) {
        // A "!" just before this bar is the command's own text: a terminal
        // looks for "!" only at the start of a line, so "fly !|#" keeps it.
        // SOH and STX open a line wherever they stand; one here is not text.
        if (!command_.empty() && is_introducer(command_.back()) &&
            !ends_escaped(std::string_view(command_).substr(0, command_.size() - 1))) {
          command_.pop_back();
        }
        end_command(false);
        command_offset_ = at;
        return;
      }
      if (c == '\r') {
        end_command(true);
        state_ = State::kLineStart;
        return;
      }
      // A line feed never ends a command; only the carriage return does.
      if (c == '\n') return;
      if (cuts_command(c)) {
        // Plain text before the command was ended: it is dropped, and the
        // rest of the line is text, as a terminal shows it.
        if (!command_.empty()) {
          Event e;
          e.kind = Event::Kind::kDropped;
          e.command = decode_command(command_, command_offset_);
          e.offset = command_offset_;
          events_.push_back(std::move(e));
          command_.clear();
        }
        text_byte(c, at);
        return;
      }
      command_ += c;
      return;
  }
}

// Inside a command only printable bytes are its own; SOH and STX may open
// the next one, and ESC is the type letter of a few level-1 and level-9
// commands (RIP_QUERY, RIP_ENTER_BLOCK_MODE), where it follows the level
// digits. Any other control byte is plain text.
bool Parser::cuts_command(char c) const {
  if (static_cast<unsigned char>(c) >= 0x20 || is_introducer(c)) return false;
  if (c == '\x1b') {
    const bool after_level = !command_.empty() && command_[0] >= '1' && command_[0] <= '9' &&
                             command_.find_first_not_of("0123456789") == std::string::npos;
    return !after_level;
  }
  return true;
}

void Parser::text_byte(char c, size_t at) {
  const bool line_end = c == '\r' || c == '\n';
  // A text event ends after its line end, and CR and LF stay together: "ab\r\ncd" gives "ab\r\n",
  // then "cd".
  if (!text_.empty() && text_has_line_end_ && !line_end) flush_text();
  if (text_.empty()) text_offset_ = at;
  text_ += c;
  if (line_end) {
    text_has_line_end_ = true;
    state_ = State::kLineStart;
  } else {
    state_ = State::kText;
  }
  if (c == '!' || c == 'c') {
    const std::string_view t = text_;
    const std::string shortest = std::string("\x1b[") + c, with_zero = std::string("\x1b[0") + c;
    // Testing the tail of text_ at the final byte finds a query even when it was split between
    // feed() calls. The query's own bytes stay in the text event queued just before it. Its offset
    // is that of the ESC: 2 back from the final byte for ESC [ c, 3 back for ESC [ 0 c.
    if (t.ends_with(shortest) || t.ends_with(with_zero)) {
      const size_t esc = at - (t.ends_with(shortest) ? 2 : 3);
      flush_text();
      Event e;
      e.kind = c == '!' ? Event::Kind::kVersionQuery : Event::Kind::kDeviceAttributesQuery;
      e.offset = esc;
      events_.push_back(std::move(e));
    }
  }
}

void Parser::flush_text() {
  if (text_.empty()) return;
  Event e;
  e.kind = Event::Kind::kText;
  e.text = std::move(text_);
  e.offset = text_offset_;
  events_.push_back(std::move(e));
  // A moved-from string has no promised content, so it is cleared before reuse.
  text_.clear();
  text_has_line_end_ = false;
}

void Parser::end_command(bool line_end) {
  if (command_.empty()) return;
  Event e;
  e.kind = Event::Kind::kCommand;
  e.command = decode_command(command_, command_offset_);
  e.command.ended_line = line_end;
  e.offset = command_offset_;
  events_.push_back(std::move(e));
  command_.clear();
}

// A lone introducer turns out to be plain text, and an open command is decoded without being
// marked as ending its line.
void Parser::finish() {
  switch (state_) {
    case State::kIntroducer:
      text_byte(introducer_, introducer_offset_);
      break;
    case State::kCommand:
      end_command(false);
      state_ = State::kLineStart;
      break;
    default:
      break;
  }
  flush_text();
}

void Parser::flush() {
  if (state_ == State::kIntroducer) {
    text_byte(introducer_, introducer_offset_);
  }
  if (state_ != State::kCommand) flush_text();
}

// Swapping empties the queue, so an event is handed out once. Text or a command still being
// gathered is not included.
std::vector<Event> Parser::take() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

std::vector<Event> parse_all(std::string_view bytes) {
  Parser p;
  p.feed(bytes);
  p.finish();
  return p.take();
}

}  // namespace ripterm
