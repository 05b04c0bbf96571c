// A whole call over the kit's fakes: the door runs from its entry routine
// against a scripted caller terminal that answers the probe and the file
// queries, presses the key each wait asks for, and can go quiet at a chosen
// wait so a test can see how the run ends there. Everything moves on the
// fake clock; nothing sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "door/sequence.h"
#include "support/door_rigs.h"
#include "support/kit_rig.h"
#include "support/text.h"

namespace testsupport {

// The way a caller goes through the door.
enum class Path {
  kText,      // no RIPscrip answer: the notice and the Return prompt
  kCurrent,   // every icon current: the up-to-date scene
  kDeclined,  // an icon missing, the transfer refused with "A"
  kSent,      // an icon missing, sent with "S"
};

// The places where the door waits on the caller.
enum class Wait {
  kNone,
  kTitle,         // the title scene's Continue
  kSurveyReply,   // the terminal's answer to the first file query
  kUpToDate,      // the up-to-date scene's Continue
  kTransferMenu,  // Send or Abort
  kSender,        // while the sender owns the line
  kFinal,         // Return after the farewell scene
  kTextFinal,     // Return after the text notice
};

inline const char* wait_name(Wait w) {
  switch (w) {
    case Wait::kNone:
      return "none";
    case Wait::kTitle:
      return "title";
    case Wait::kSurveyReply:
      return "survey reply";
    case Wait::kUpToDate:
      return "up to date";
    case Wait::kTransferMenu:
      return "transfer menu";
    case Wait::kSender:
      return "sender";
    case Wait::kFinal:
      return "final";
    case Wait::kTextFinal:
      return "text final";
  }
  return "?";
}

class CallRig {
 public:
  static constexpr char kEarth[] = "DCEARTH.ICN";
  static constexpr char kRipAnswer[] = "RIPSCRIP015410";

  KitRig rig;
  TempDir assets;  // where DCEARTH.ICN ships
  TempDir icons;   // the sysop's icon directory, empty at the start
  Path path;
  // The wait at which the terminal goes quiet; `at_stall` runs once there
  // (for kSender: as the child ends).
  Wait stall = Wait::kNone;
  std::function<void()> at_stall;
  // Plays the sender (it may move the clock); runs before the stall hook.
  std::function<void()> child;
  // Where the door's events and the kit's messages go; null: nowhere.
  glyph::SysopReport* report = nullptr;

  // Filled while the call runs.
  int64_t start_ms = 0;
  int64_t stall_ms = -1;
  int64_t end_ms = -1;
  // The last moment the kit saw the caller active: a byte the terminal
  // sent, or the end of the sender.
  int64_t active_ms = 0;
  struct Write {
    int64_t at_ms;
    std::string bytes;
  };
  std::vector<Write> writes;  // every write to the line, with its time

  explicit CallRig(Path p, long seconds_left = 60 * 60) : path(p) {
    rig.info.seconds_left = seconds_left;
    assets.put(kEarth, std::string(40, '\x5a'));
    steps_ = steps_for(p);
  }

  // Runs the door as the BBS starts it and returns its exit code.
  doorkit::ExitCode run() {
    rig.notes = report;
    doorkit::Kit& kit = rig.make();
    rig.line->on_write = [this](const std::string& bytes) { heard(bytes); };
    rig.runner.action = [this](const std::vector<std::string>&, doorkit::Line&) {
      if (child) child();
      active_ms = rig.clock.now_ms();
      if (stall == Wait::kSender) reach_stall();
    };
    start_ms = active_ms = rig.clock.now_ms();
    glyph::DoorEnv env{{assets.dir()}, "SENDFILE"};
    env.report = report;
    const doorkit::ExitCode code =
        glyph::run_door(kit, env, glyph::Args{"/nonexistent/drop", icons.dir()});
    end_ms = rig.clock.now_ms();
    return code;
  }

  FakeLine& line() { return *rig.line; }

  // What the caller got after the terminal went quiet.
  std::string sent_after_stall() const {
    std::string out;
    if (stall_ms < 0) return out;
    for (size_t i = stall_index_; i < writes.size(); ++i) out += writes[i].bytes;
    return out;
  }
  // Fake-clock time of the first write holding `text`; -1 when none did.
  int64_t time_of(const std::string& text) const {
    std::string all;
    for (const Write& w : writes) {
      all += w.bytes;
      if (all.find(text) != std::string::npos) return w.at_ms;
    }
    return -1;
  }
  size_t count(const std::string& text) const {
    std::string all;
    for (const Write& w : writes) all += w.bytes;
    return count_of(all, text);
  }

 private:
  struct Step {
    const char* marker;  // the end of what the door sends before the wait
    const char* key;
    Wait wait;
  };
  // The last line of each scene, and the text path's prompt.
  static constexpr char kTitleEnd[] = "!|@555S |#|#|#\n\r";
  static constexpr char kUpToDateEnd[] = "<>Continue<>C|#|#|#\n\r";
  static constexpr char kMenuEnd[] = "on the fly !|#|#|#\n\r";
  // The end of either farewell (with the earth ball's mouse region or without).
  static constexpr char kFarewellEnd[] = "R|#|#|#\n\r";
  static constexpr char kTextPrompt[] = ")eturn To BBS";
  static constexpr char kQuery[] = "!|1F020000";

  static std::vector<Step> steps_for(Path p) {
    switch (p) {
      case Path::kText:
        return {{kTextPrompt, "R", Wait::kTextFinal}};
      case Path::kCurrent:
        return {{kTitleEnd, "C", Wait::kTitle},
                {kUpToDateEnd, "C", Wait::kUpToDate},
                {kFarewellEnd, "R", Wait::kFinal}};
      case Path::kDeclined:
      case Path::kSent:
        return {{kTitleEnd, "C", Wait::kTitle},
                {kMenuEnd, p == Path::kSent ? "S" : "A", Wait::kTransferMenu},
                {kFarewellEnd, "R", Wait::kFinal}};
    }
    return {};
  }

  void press(const std::string& bytes) {
    line().feed(bytes);
    active_ms = rig.clock.now_ms();
  }

  void reach_stall() {
    stopped_ = true;
    stall_ms = rig.clock.now_ms();
    stall_index_ = writes.size();
    if (at_stall) at_stall();
  }

  void heard(const std::string& bytes) {
    writes.push_back({rig.clock.now_ms(), bytes});
    seen_ += bytes;
    if (stopped_) return;
    if (seen_.find("$RIPVER$", probe_pos_) != std::string::npos) {
      probe_pos_ = seen_.size();
      if (path != Path::kText) press(kRipAnswer);
    }
    for (;;) {
      size_t q = seen_.find(kQuery, query_pos_);
      size_t end = q == std::string::npos ? q : seen_.find("\n\r", q);
      if (end == std::string::npos) break;
      query_pos_ = end + 2;
      if (stall == Wait::kSurveyReply) return reach_stall();
      std::string name = seen_.substr(q + 10, end - q - 10);
      bool current = path == Path::kCurrent;
      press(current ? "1." + std::to_string(icons.get(name).size()) + "\r\n" : "0\r\n");
    }
    while (step_ < steps_.size()) {
      size_t at = seen_.find(steps_[step_].marker, step_pos_);
      if (at == std::string::npos) break;
      step_pos_ = at + std::char_traits<char>::length(steps_[step_].marker);
      const Step& s = steps_[step_++];
      if (s.wait == stall) return reach_stall();
      press(s.key);
    }
  }

  std::vector<Step> steps_;
  size_t step_ = 0;
  std::string seen_;
  size_t probe_pos_ = 0, query_pos_ = 0, step_pos_ = 0;
  bool stopped_ = false;
  size_t stall_index_ = 0;
};

}  // namespace testsupport
