// A started kit over fakes, for tests of the kit and of the door: a fake
// clock, a scripted line, a sysop keyboard, a process runner and a preset
// drop file. Nothing touches the real file system or terminal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "doorkit/doorkit.h"
#include "doorkit/fakes.h"

namespace doorkit {

struct KitRig {
  FakeClock clock;
  FakeLine* line = nullptr;  // owned by the kit once started
  FakeSysop sysop;
  FakeRunner runner;
  DropInfo info;
  KitConfig config;
  std::unique_ptr<Kit> kit;
  // What the kit wrote back at its end.
  std::optional<long> written_seconds;
  std::optional<int> written_security;
  // Called with the directory the kit was asked to look in first.
  std::function<void(const std::string& dir)> on_read_drop_file;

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

  // Builds the kit (not started). `local` makes the line a local one.
  Kit& make(bool with_sysop = true) {
    KitSeams seams;
    seams.clock = &clock;
    seams.sysop = with_sysop ? &sysop : nullptr;
    seams.runner = &runner;
    auto pending = std::make_unique<FakeLine>(clock);
    line = pending.get();
    auto holder = std::make_shared<std::unique_ptr<FakeLine>>(std::move(pending));
    seams.open_line = [holder](const LineChoice&, std::string&) -> std::unique_ptr<Line> {
      return std::move(*holder);
    };
    seams.read_drop_file = [this](const std::string& dir, DropInfo& out, std::string&) {
      if (on_read_drop_file) on_read_drop_file(dir);
      out = info;
      return true;
    };
    seams.write_back = [this](const DropInfo&, long seconds, std::optional<int> security,
                              std::string&) {
      written_seconds = seconds;
      written_security = security;
      return true;
    };
    kit = std::make_unique<Kit>(config, std::move(seams));
    return *kit;
  }

  // Builds and starts the kit; the line's sent bytes are cleared afterwards.
  Kit& start(bool with_sysop = true) {
    make(with_sysop);
    kit_start(*kit, "");
    line->sent.clear();
    return *kit;
  }

  // Runs `body`; returns the exit code if the kit ended the run.
  template <typename F>
  std::optional<int> run(F&& body) {
    try {
      body();
    } catch (const KitExit& e) {
      return e.code;
    }
    return std::nullopt;
  }
};

}  // namespace doorkit
