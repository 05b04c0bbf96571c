// Shared pieces of the door tests: a kit rig with the door's settings and
// a scripted terminal that answers file queries.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "door/sequence.h"
#include "icons/survey.h"
#include "icons/transfer.h"
#include "support/kit_rig.h"
#include "support/temp_dir.h"

namespace testsupport {

using glyph::DoorEnv;

using TempDir = testsupport::TempDir;

// A started kit with the door's settings, with the console as the welcome
// panel leaves it: white on magenta.
struct DoorRig {
  KitRig rig;
  doorkit::Kit& kit;
  DoorEnv env;
  std::string icon_dir = "./";
  glyph::icons::IconQueue queue;  // what the last survey() found

  // No asset dirs unless a test names them: the current directory of a
  // test run may hold anything.
  // `prepare` may set the drop file before the kit starts.
  explicit DoorRig(DoorEnv e = DoorEnv{{}, "SENDFILE"},
                   const std::function<void(KitRig&)>& prepare = {})
      : kit(start(rig, prepare)), env(std::move(e)) {
    kit.console().set_background(5);
    kit.console().set_text_colour(15);
  }
  void set_icon_dir(const std::string& dir) { icon_dir = dir; }
  // The icon path as the command line gives it.
  void set_icon_path(const std::string& path) { icon_dir = glyph::icons::icon_dir_from(path); }
  void set_queue(const std::vector<std::string>& names) { queue.needed_icons = names; }

  // The door's survey step: the farewell icon stocked, the survey, and the
  // up-to-date scene when nothing is needed.
  void survey() { queue = glyph::survey_phase(kit, env, icon_dir); }
  glyph::icons::ListWrite write_file_list() {
    return glyph::icons::write_file_list(icon_dir, queue).state;
  }
  glyph::icons::TransferOutcome offer() {
    return glyph::icons::offer_icon_transfer(kit, icon_dir, queue, env.sender);
  }
  std::string progress(int width) const { return kit.console().row_text(14).substr(26, width); }

 private:
  static doorkit::Kit& start(KitRig& rig, const std::function<void(KitRig&)>& prepare) {
    if (prepare) prepare(rig);
    return rig.start();
  }
};

// Answers each mode-02 file query from a table (unknown names: absent) and
// presses `after_scene` once a scene has ended with its RIP_NO_MORE run.
struct ScriptedTerminal {
  std::map<std::string, std::string> replies;
  std::string after_scene;
  std::vector<std::string> asked;
  // Called as each query arrives, before it is answered.
  std::function<void(const std::string& name)> on_query;

  void attach(FakeLine& line) {
    line.on_write = [this, &line](const std::string& bytes) {
      seen_ += bytes;
      for (;;) {
        size_t q = seen_.find("!|1F020000", pos_);
        size_t end = q == std::string::npos ? q : seen_.find("\n\r", q);
        if (end == std::string::npos) break;
        std::string name = seen_.substr(q + 10, end - q - 10);
        asked.push_back(name);
        if (on_query) on_query(name);
        auto it = replies.find(name);
        line.feed(it == replies.end() ? "0\r\n" : it->second);
        pos_ = end + 2;
      }
      size_t scene_end = seen_.find("|#|#|#", pos_);
      if (scene_end != std::string::npos) {
        pos_ = scene_end + 6;
        line.feed(after_scene);
      }
    };
  }

 private:
  std::string seen_;
  size_t pos_ = 0;
};

inline std::string pad12(const std::string& name) {
  return name + std::string(12 - name.size(), ' ');
}

}  // namespace testsupport
