// RIPscrip 1.54 stream parser for the simulated caller's terminal.
//
// Pure: bytes in, events out, no I/O. The stream may arrive in any chunking;
// the events do not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ripterm {

// A fixed-width base-36 number: digits 0-9 then A-Z. Empty text or any other
// character gives nothing.
std::optional<int64_t> meganum(std::string_view digits);

struct Field {
  const char* name;    // as RIPscrip names the argument ("x0", "hotkey", ...)
  int width;           // digits the command layout gives it
  std::string digits;  // what arrived (shorter than width when cut off)
  int64_t value;       // decoded; 0 when the digits are bad or missing
};

struct Command {
  std::string level;  // "" for level 0, else the level digits ("1", "9")
  char letter = 0;    // command type character (may be ESC)
  std::string name;   // RIP_BUTTON, ...; empty for a command this parser does not know
  std::string raw;    // everything after the bar, exactly as received
  std::vector<Field> fields;
  std::string text;  // the text argument, escapes resolved; for unknown commands all of raw
  // Every numeric field was complete and made of MegaNum digits. A terminal
  // acts only on commands that are ok.
  bool ok = false;
  // Ended by the line end rather than by the next bar. Block mode needs it:
  // the transfer starts on the line after the command.
  bool ended_line = false;
  size_t offset = 0;  // stream offset of the bar that opened it

  // Value of the named field, or nullopt when the command has no such field.
  std::optional<int64_t> field(std::string_view name) const;
  // "1U", "*", "1\x1b": the level and the letter.
  std::string key() const { return level + letter; }
};

struct Event {
  enum class Kind {
    kText,                   // bytes outside RIPscrip lines (line ends included)
    kCommand,                // one RIPscrip command
    kVersionQuery,           // ESC [ ! or ESC [ 0 ! in the text: the ANSI version query
    kDeviceAttributesQuery,  // ESC [ c or ESC [ 0 c in the text
    // A command that plain text (a control byte, ANSI) cut off before its
    // line end or the next bar: a terminal never acts on it. The byte that
    // cut it, and the rest of its line, come as text.
    kDropped,
  };
  Kind kind = Kind::kText;
  std::string text;  // kText: the bytes
  Command command;   // kCommand, kDropped
  size_t offset = 0;
};

// The text argument of RIP_BUTTON split at its "<>" separators.
struct ButtonText {
  std::string icon, label, host_command;
};
ButtonText split_button_text(std::string_view text);

class Parser {
 public:
  // Feeds bytes; completed events are appended to the queue that take()
  // empties.
  void feed(std::string_view bytes);
  void feed(char c);
  // End of stream: whatever is half-way (a command without its line end,
  // pending text) comes out.
  void finish();
  // Pending plain text comes out now, before the stream goes elsewhere (a
  // download the terminal opens by itself); a half-way command stays.
  void flush();
  // Moves the stream offset past bytes that went elsewhere (a file transfer).
  void skip(size_t n) { offset_ += n; }

  std::vector<Event> take();
  bool has_events() const { return !events_.empty(); }
  size_t offset() const { return offset_; }

 private:
  enum class State { kLineStart, kText, kIntroducer, kCommand };
  void text_byte(char c, size_t at);
  void flush_text();
  void end_command(bool line_end);
  bool cuts_command(char c) const;

  State state_ = State::kLineStart;
  char introducer_ = 0;
  size_t introducer_offset_ = 0;
  std::string text_;
  size_t text_offset_ = 0;
  bool text_has_line_end_ = false;
  std::string command_;
  size_t command_offset_ = 0;
  size_t offset_ = 0;
  std::vector<Event> events_;
};

// Decodes one command from the bytes after its bar (no line end, no bar).
Command decode_command(std::string_view raw, size_t offset = 0);

// One parse of a whole stream, for tests and tools.
std::vector<Event> parse_all(std::string_view bytes);

}  // namespace ripterm
