// Two nodes of one BBS share the sysop's icon directory: two callers at the
// same moment, each lacking other icons, each choosing Send. Each must get
// exactly its own icons, and files.lst must never be seen half-written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "call.h"
#include "literals.h"

namespace e2e {
namespace {

struct Node {
  TempDir dir;  // node/ and cache/ of this caller
  std::vector<string> missing;
  CallResult result;
};

class TwoNodes : public ::testing::TestWithParam<int> {};

TEST_P(TwoNodes, EachCallerGetsExactlyItsOwnIconsFromOneDirectory) {
  TempDir shared;
  const string icons = shared / "icons";
  mkdir(icons.c_str(), 0755);
  const std::map<string, string> master = {
      {"A.ICN", string(700, 'a')}, {"B.ICN", string(1900, 'b')}, {"C.ICN", string(1300, 'c')}};
  for (const auto& [name, bytes] : master) write_file(icons + "/" + name, bytes);
  // The farewell icon is left for the doors to copy in, both at once.
  const string earth = read_file(build_dir() + "/DCEARTH.ICN");

  Node nodes[2];
  nodes[0].missing = {"A.ICN", "B.ICN"};
  nodes[1].missing = {"C.ICN"};
  std::set<string> lists;
  for (Node& n : nodes) {
    mkdir((n.dir / "cache").c_str(), 0755);
    write_file(n.dir / "cache/DCEARTH.ICN", earth);
    for (const auto& [name, bytes] : master)
      if (std::find(n.missing.begin(), n.missing.end(), name) == n.missing.end())
        write_file(n.dir / "cache/" + name, bytes);
    string list;
    for (const string& name : n.missing) list += icons + "/" + name + "\r\n";
    lists.insert(list);
  }

  // Watches files.lst all through both calls: it is absent or one whole list.
  std::atomic<bool> done{false};
  std::mutex seen_mutex;
  std::set<string> seen_bad;
  std::thread watcher([&] {
    while (!done) {
      if (file_exists(icons + "/files.lst")) {
        string now = read_file(icons + "/files.lst");
        if (!lists.count(now)) {
          std::lock_guard<std::mutex> lock(seen_mutex);
          seen_bad.insert(now);
        }
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> callers;
  for (Node& n : nodes) {
    callers.emplace_back([&n, &icons] {
      Call call;
      call.icons = icons;
      call.limit_s = 60;
      call.env["PATH"] = build_dir() + ":" + getenv("PATH");
      call.terminal.script = ripterm::parse_script(
          "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100");
      n.result = place_call(n.dir, call);
    });
  }
  for (std::thread& t : callers) t.join();
  done = true;
  watcher.join();

  for (const string& bad : seen_bad) ADD_FAILURE() << "files.lst seen as: " << bad;
  EXPECT_TRUE(lists.count(read_file(icons + "/files.lst")));
  for (Node& n : nodes) {
    SCOPED_TRACE(n.missing[0]);
    const CallResult& r = n.result;
    EXPECT_EQ(r.exit_code, 10) << r.errors;
    ASSERT_EQ(r.terminal.transfers.size(), 1u);
    std::vector<string> got = r.terminal.transfers[0].files;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, n.missing);
    for (const string& name : n.missing)
      EXPECT_EQ(read_file(n.dir / "cache/" + name), master.at(name)) << name;
  }
  // Nothing but the icons and one list is left in the shared directory.
  std::map<string, string> left = snapshot_tree(icons);
  std::vector<string> names;
  names.reserve(left.size());
  for (const auto& [name, what] : left) names.push_back(name);
  EXPECT_EQ(names, (std::vector<string>{"A.ICN", "B.ICN", "C.ICN", "DCEARTH.ICN", "files.lst"}));
  EXPECT_EQ(read_file(icons + "/DCEARTH.ICN"), earth);
}

// Repeated to give the race between the two nodes a chance to show.
INSTANTIATE_TEST_SUITE_P(Rounds, TwoNodes, ::testing::Range(0, 5));

}  // namespace
}  // namespace e2e
