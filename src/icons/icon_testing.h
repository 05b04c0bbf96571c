// Shared pieces of the icon tests: a throw-away directory, a door over the
// kit rig, and a scripted terminal that answers file queries.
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

#include "door/door.h"
#include "doorkit/kit_rig.h"
#include "icons/survey.h"
#include "icons/transfer.h"

namespace glyph::testing {

class TempDir {
 public:
  TempDir() {
    std::string base = (std::filesystem::temp_directory_path() / "gk-icons-XXXXXX").string();
    path_ = mkdtemp(base.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with its closing "/".
  std::string dir() const { return path_ + "/"; }
  std::string path(const std::string& name) const { return dir() + name; }

  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // A file of `size` bytes (sparse, so large sizes cost nothing).
  void put_size(const std::string& name, uint64_t size) const {
    put(name, "");
    std::filesystem::resize_file(path(name), size);
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
  }
  // Names in the directory, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// A started kit with the door's settings, with the console as the welcome
// panel leaves it: white on magenta.
struct DoorRig {
  doorkit::KitRig rig;
  doorkit::Kit& kit;
  DoorEnv env;
  std::string icon_dir = "./";
  icons::IconQueue queue;  // what the last survey() found

  // No asset dirs unless a test names them: the current directory of a
  // test run may hold anything.
  // `prepare` may set the drop file before the kit starts.
  explicit DoorRig(DoorEnv e = DoorEnv{{}, "SENDFILE"},
                   const std::function<void(doorkit::KitRig&)>& prepare = {})
      : kit(start(rig, prepare)), env(std::move(e)) {
    kit.console().set_background(5);
    kit.console().set_text_colour(15);
  }
  void set_icon_dir(const std::string& dir) { icon_dir = dir; }
  // The icon path as the command line gives it.
  void set_icon_path(const std::string& path) { icon_dir = icons::icon_dir_from(path); }
  void set_queue(const std::vector<std::string>& names) { queue.needed_icons = names; }

  // The door's survey step: the farewell icon stocked, the survey, and the
  // up-to-date scene when nothing is needed.
  void survey() { queue = survey_phase(kit, env, icon_dir); }
  icons::ListWrite write_file_list() { return icons::write_file_list(icon_dir, queue); }
  icons::TransferOutcome offer() {
    return icons::offer_icon_transfer(kit, icon_dir, queue, env.sender);
  }
  std::string progress(int width) const { return kit.console().row_text(14).substr(26, width); }

 private:
  static doorkit::Kit& start(doorkit::KitRig& rig,
                             const std::function<void(doorkit::KitRig&)>& prepare) {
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

  void attach(doorkit::FakeLine& line) {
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

}  // namespace glyph::testing
