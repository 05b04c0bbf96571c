// A started kit over fakes, for tests of the kit and of the door: a fake
// clock, a scripted line, a sysop keyboard, a process runner and a preset
// drop file. Nothing touches the real file system or terminal.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "doorkit/doorkit.h"
#include "support/fakes.h"

namespace testsupport {

using doorkit::DropFormat;
using doorkit::ExitCode;
using doorkit::Kit;
using doorkit::KitExit;
using doorkit::KitSeams;

struct KitRig {
  FakeClock clock;
  FakeLine* line = nullptr;  // owned by the kit once started
  FakeSysop sysop;
  FakeRunner runner;
  FakeDropStore drops;
  FakeLineOpener lines;
  doorkit::SysopNotes* notes = nullptr;  // null: the kit's messages go to stderr
  DropInfo& info = drops.info;
  std::unique_ptr<Kit> kit;
  // What the kit wrote back at its end.
  std::optional<long>& written_seconds = drops.written_seconds;
  std::optional<int>& written_security = drops.written_security;

  KitRig() {
    info.format = DropFormat::kDoor32;
    info.path = "/nonexistent/door32.sys";
    info.user_name = "Test Caller";
    info.location = "Testville";
    info.baud = 38400;
    info.seconds_left = 60 * 60;
    info.ansi = true;
    info.rip = true;
  }
  KitRig(const KitRig&) = delete;
  KitRig& operator=(const KitRig&) = delete;

  // Builds the kit (not started).
  Kit& make(bool with_sysop = true) {
    auto fake = std::make_unique<FakeLine>(clock);
    line = fake.get();
    lines.line = std::move(fake);
    KitSeams seams{clock, drops, lines};
    seams.sysop = with_sysop ? &sysop : nullptr;
    seams.runner = &runner;
    seams.notes = notes;
    kit = std::make_unique<Kit>(seams);
    return *kit;
  }

  // Builds and starts the kit; the line's sent bytes are cleared afterwards.
  Kit& start(bool with_sysop = true) {
    make(with_sysop);
    kit->start("");
    line->sent.clear();
    return *kit;
  }

  // Runs `body`; returns the exit code if the kit ended the run.
  template <typename F>
  std::optional<ExitCode> run(F&& body) {
    try {
      body();
    } catch (const KitExit& e) {
      return e.code;
    }
    return std::nullopt;
  }
};

}  // namespace testsupport
