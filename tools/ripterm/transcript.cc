#include "ripterm/transcript.h"

#include "ripterm/script.h"

namespace ripterm {

std::string describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::kText:
      return "TEXT \"" + escape_c(e.text) + "\"";
    case Event::Kind::kVersionQuery:
      return "ANSI ESC[! version query";
    case Event::Kind::kDeviceAttributesQuery:
      return "ANSI ESC[c device attributes query";
    case Event::Kind::kCommand:
    case Event::Kind::kDropped:
      break;
  }
  const Command& c = e.command;
  const bool dropped = e.kind == Event::Kind::kDropped;
  if (c.name.empty()) return (dropped ? "DROP " : "RIP  ") + escape_c(c.raw) + " (unknown)";
  std::string line = (dropped ? "DROP "
                      : c.ok  ? "RIP  "
                              : "RIP? ") +
                     escape_c(c.key()) + " " + c.name;
  for (const Field& f : c.fields) {
    line += " ";
    line += f.name;
    line += "=";
    // Reserved fields read better as the digits that were sent.
    line +=
        std::string_view(f.name) == "res" || !c.ok ? escape_c(f.digits) : std::to_string(f.value);
  }
  if (!c.text.empty()) line += " text=\"" + escape_c(c.text) + "\"";
  return line;
}

std::string describe(const LogEntry& e) {
  switch (e.kind) {
    case LogEntry::Kind::kSent:
      return "SENT \"" + escape_c(e.bytes) + "\" (" + e.note + ")";
    case LogEntry::Kind::kStep:
      return "STEP " + e.note;
    case LogEntry::Kind::kIgnored:
      return "IGNORED " + e.note + (e.bytes.empty() ? "" : ": \"" + escape_c(e.bytes) + "\"");
    case LogEntry::Kind::kTransferStart:
      return "XFER start: " + e.note;
    case LogEntry::Kind::kTransferEnd:
      return "XFER end: " + e.note;
    case LogEntry::Kind::kHeld:
      return "HELD \"" + escape_c(e.bytes) + "\" (" + e.note + ")";
    case LogEntry::Kind::kAsked:
      return "ASKED " + e.note;
    case LogEntry::Kind::kClosed:
      return "CLOSED by the caller";
    case LogEntry::Kind::kEof:
      return "EOF from the host";
  }
  return "";
}

}  // namespace ripterm
