// What a careless or hostile setup hands the door: arguments full of shell
// syntax, empty or over-long ones, icon directories with odd entries, and a
// drop file whose caller name carries terminal controls. Nothing may ever
// go through a shell, nothing outside the icon directory may be written, and
// the door ends with its defined codes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "call.h"
#include "literals.h"

namespace e2e {
namespace {

using ripterm::parse_script;

const char kSend[] =
    "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100";
const char kAbort[] =
    "click:Continue;click:Abort ICON Transfer;wait:Click On Earth Ball;mouse:300,100";
const char kUpToDate[] = "click:Continue;click:Continue;mouse:300,100";

Call base_call(const char* script) {
  Call call;
  call.limit_s = 60;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.terminal.script = parse_script(script);
  return call;
}

void make_dirs(const string& path) {
  for (size_t at = path.find('/', 1); at != string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// Every entry, anywhere below `root`, whose name is `name`.
std::vector<string> entries_named(const string& root, const string& name) {
  std::vector<string> found;
  for (const auto& [path, what] : snapshot_tree(root)) {
    size_t slash = path.rfind('/');
    if (path.substr(slash == string::npos ? 0 : slash + 1) == name) found.push_back(path);
  }
  return found;
}

// Paths whose entry is new, gone or changed between two snapshots.
std::vector<string> changed(const std::map<string, string>& before,
                            const std::map<string, string>& after) {
  std::vector<string> out;
  for (const auto& [path, what] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != what) out.push_back(path);
  }
  for (const auto& [path, what] : before)
    if (!after.count(path)) out.push_back(path);
  return out;
}

bool starts_with(const string& s, const string& prefix) { return s.rfind(prefix, 0) == 0; }

// Shell syntax in the last part of both paths. Were either path ever handed
// to a shell (by the door, SENDFILE or sz), a file named X would appear.
class ShellSyntaxInPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(ShellSyntaxInPaths, NothingRunsAndTheIconStillArrives) {
  const string hostile = GetParam();
  TempDir dir, cache;
  const string node = dir / "n/" + hostile, icons = dir / "i/" + hostile;
  make_dirs(node);
  make_dirs(icons);
  write_file(icons + "/Z.ICN", "the icon");
  const auto before = snapshot_tree(dir.path());

  Call call = base_call(kSend);
  call.drop_arg = node;
  call.icons = icons;
  call.terminal.cache_dir = cache.path();
  call.drop_at = node + "/door32.sys";
  CallResult r = place_call(dir, call);

  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(read_file(cache / "Z.ICN"), "the icon");
  EXPECT_EQ(entries_named(dir.path(), "X"), std::vector<string>{});
  EXPECT_EQ(entries_named(cache.path(), "X"), std::vector<string>{});
  EXPECT_FALSE(file_exists("X"));
  for (const string& path : changed(before, snapshot_tree(dir.path()))) {
    bool expected = starts_with(path, "i/" + hostile + "/") ||
                    path == "n/" + hostile + "/door32.sys" || path == "screen.txt" ||
                    path == "stderr.txt" || path == "node" || path == "icons" ||
                    path == "cache";  // made by place_call
    EXPECT_TRUE(expected) << "written outside the icon directory: " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ShellSyntaxInPaths,
                         ::testing::Values("a;touch X", "$(touch X)", "`touch X`", "it's \"X\"",
                                           "a|touch X", "two  words", "&touch X&", ">X", "*",
                                           "-rf"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Arguments the door must cut, or that name nothing.
struct Args {
  string drop, icons;
  string drop_at;  // where the call's drop file is written; "" the node directory, not searched
};

struct ArgCase {
  const char* name;
  std::function<Args(const TempDir&)> stage;  // the arguments and what they point at
  const char* script;
  int code;
  const char* received;  // must be in what the terminal got; "" for nothing
};

const string kPad = string(300, 'x');

const ArgCase kArgCases[] = {
    // The drop file then comes from the working directory.
    {"EmptyDropPath",
     [](const TempDir& d) {
       return Args{"", d / "icons", d / "door32.sys"};
     },
     kUpToDate, 10, ""},
    // The working directory is the icon directory.
    {"EmptyIconPath",
     [](const TempDir& d) {
       write_file(d / "Q.ICN", "q");
       return Args{d / "node", "", ""};
     },
     kAbort, 10, "!|1F020000Q.ICN\n\r"},
    {"MissingDropDirectory",
     [](const TempDir& d) {
       return Args{d / "$(touch X)", d / "icons", ""};
     },
     kUpToDate, 0, ""},
    // Only the first 59 characters name the directory holding the drop file.
    {"LongDropPathIsCut",
     [](const TempDir& d) {
       string dir = d / string(58 - d.path().size(), 'd');
       mkdir(dir.c_str(), 0755);
       return Args{dir + kPad.substr(0, 300 - dir.size()), d / "icons", dir + "/door32.sys"};
     },
     kUpToDate, 10, ""},
    // Only the first 79 characters name the icon directory.
    {"LongIconPathIsCut",
     [](const TempDir& d) {
       string dir = d / string(78 - d.path().size(), 'i');
       mkdir(dir.c_str(), 0755);
       write_file(dir + "/LONG.ICN", "long");
       return Args{d / "node", dir + kPad.substr(0, 300 - dir.size()), ""};
     },
     kAbort, 10, "!|1F020000LONG.ICN\n\r"},
    // No icon directory at all: nothing to survey, every icon current.
    {"MissingIconDirectory",
     [](const TempDir& d) {
       return Args{d / "node", d / "no such dir", ""};
     },
     kUpToDate, 10, ""},
};

class OddArguments : public ::testing::TestWithParam<size_t> {};

TEST_P(OddArguments, DoorEndsWithItsDefinedCode) {
  const ArgCase& c = kArgCases[GetParam()];
  TempDir dir;
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  write_file(dir / "cache/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  const Args args = c.stage(dir);
  const string& icons = args.icons;
  Call call = base_call(c.script);
  call.drop_arg = args.drop;
  call.icons = icons;
  call.drop_at = args.drop_at;
  call.limit_s = 30;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, c.code) << r.errors;
  if (*c.received) {
    EXPECT_NE(r.terminal.received.find(c.received), string::npos);
  }
  if (c.script == kUpToDate && c.code == 10) {
    EXPECT_NE(r.terminal.received.find(kUpToDateScene), string::npos);
  }
  EXPECT_EQ(entries_named(dir.path(), "X"), std::vector<string>{});
  EXPECT_FALSE(file_exists(dir / "no such dir"));
  if (icons.size() > 79) {
    EXPECT_FALSE(file_exists(icons.substr(0, 80)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OddArguments, ::testing::Range<size_t>(0, std::size(kArgCases)),
                         [](const auto& info) { return kArgCases[info.param].name; });

}  // namespace
}  // namespace e2e
