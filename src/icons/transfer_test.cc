#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "rip/scenes.h"
#include "support/door_rigs.h"

namespace glyph {
namespace {

using testsupport::DoorRig;
using testsupport::TempDir;

const std::string kBlockMode =
    "\n\r!|9\x1b"
    "07040000<>\n\r";
const std::string kCancel = std::string(10, '\x18') + std::string(10, '\b');

// What the caller gets from the menu alone: the colour change and the scene.
std::string menu_bytes() {
  DoorRig ref;
  ref.kit.set_colour(13);
  rip::show_transfer_menu_scene(ref.kit);
  return ref.rig.line->sent;
}

// Where most transfer tests start: one icon queued in `dir`, its list
// written, and the caller's S waiting on the line.
void queue_one_and_press_s(DoorRig& r, const std::string& dir, const std::string& name) {
  r.set_icon_dir(dir);
  r.set_queue({name});
  r.write_file_list();
  r.rig.line->feed("S");
}

TEST(WriteFileList, ExactBytesInSlotOrder) {
  struct Case {
    std::vector<std::string> names;
  } cases[] = {
      {{"DCEARTH.ICN"}},
      {{"ZED.ICN", "alpha.icn", "B.ICN"}},  // slot order, not name order
      {{}},                                 // empty queue: empty file
  };
  for (const Case& c : cases) {
    TempDir t;
    t.put("files.lst", std::string(4000, 'z') + "\r\n");  // an earlier caller's, longer
    DoorRig r;
    r.set_icon_dir(t.dir());
    r.set_queue(c.names);
    EXPECT_EQ(r.write_file_list(), icons::ListWrite::kWritten);
    std::string want;
    for (const std::string& n : c.names) want += t.dir() + n + "\r\n";
    EXPECT_EQ(t.get("files.lst"), want);
    EXPECT_EQ(t.names(), std::vector<std::string>{"files.lst"});  // no temp left
    EXPECT_EQ(r.rig.line->sent, "");
  }
}

TEST(WriteFileList, FailureOrAnotherNodeLeavesTheOldListAlone) {
  TempDir t;
  t.put("REGULAR", "x");
  DoorRig r;
  r.set_queue({"A.ICN"});
  r.set_icon_dir(t.path("REGULAR/"));  // nothing can be created under a file
  EXPECT_EQ(r.write_file_list(), icons::ListWrite::kFailed);

  // Another node's transfer holds the directory: its list is not touched.
  t.put("files.lst", "theirs\r\n");
  int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  r.set_icon_dir(t.dir());
  EXPECT_EQ(r.write_file_list(), icons::ListWrite::kOtherNodeBusy);
  EXPECT_EQ(t.get("files.lst"), "theirs\r\n");
  close(other);
}

// The list goes where the door may write: the icon directory, then the
// node directory, then a private directory that goes with the call. A path
// through a regular file stands for a directory the door may not write
// (root may write any real one).
TEST(ListHome, GoesWhereTheDoorMayWrite) {
  TempDir icons, node, tmp;
  icons.put("FILE", "x");
  node.put("FILE", "x");
  const std::string shut = icons.path("FILE/"), shut_node = node.path("FILE/");
  setenv("TMPDIR", tmp.path().c_str(), 1);

  const icons::ListHome here = icons::ListHome::choose(icons.dir(), node.dir());
  EXPECT_TRUE(here.in_icon_dir());
  EXPECT_EQ(here.path(), icons.dir() + "files.lst");
  EXPECT_EQ(here.reason(), "");

  const icons::ListHome at_node = icons::ListHome::choose(shut, node.dir());
  EXPECT_EQ(at_node.place(), icons::ListHome::Place::kNodeDir);
  EXPECT_EQ(at_node.path(), node.dir() + "files.lst");
  EXPECT_TRUE(
      at_node.reason().starts_with("the icon directory " + shut + " is not writable for user "))
      << at_node.reason();
  EXPECT_TRUE(at_node.reason().ends_with(" (Not a directory)")) << at_node.reason();

  std::string private_dir;
  for (const std::string& no_node : {std::string(), shut_node}) {
    icons::ListHome own = icons::ListHome::choose(shut, no_node);
    ASSERT_EQ(own.place(), icons::ListHome::Place::kPrivateDir) << no_node;
    private_dir = own.dir();
    EXPECT_TRUE(private_dir.starts_with(tmp.dir() + "glyphkpr-list-")) << private_dir;
    struct stat st {};
    ASSERT_EQ(stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(own.reason().find(", nor the node directory " + shut_node + " (Not a directory)") !=
                  std::string::npos,
              !no_node.empty())
        << own.reason();
    icons::IconQueue q;
    q.needed_icons = {"A.ICN"};
    EXPECT_EQ(icons::write_file_list(own, icons.dir(), q).state, icons::ListWrite::kWritten);
    std::ifstream in(own.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), icons.dir() + "A.ICN\r\n");
  }
  EXPECT_FALSE(std::filesystem::exists(private_dir)) << "gone with the call";

  // Nowhere at all: the icon directory, whose write then says why.
  setenv("TMPDIR", tmp.path("FILE").c_str(), 1);
  tmp.put("FILE", "x");
  const icons::ListHome none = icons::ListHome::choose(shut, shut_node);
  EXPECT_TRUE(none.in_icon_dir());
  EXPECT_NE(none.reason().find(", nor a private directory (" + tmp.path("FILE") +
                               "/glyphkpr-list-XXXXXX: Not a directory)"),
            std::string::npos)
      << none.reason();
  unsetenv("TMPDIR");
  EXPECT_EQ(icons.names(), std::vector<std::string>{"FILE"});
  EXPECT_EQ(node.names(), std::vector<std::string>{"FILE"});
}

// A list of this node's own needs no lock: another node's transfer in the
// shared icon directory does not hold this one back.
TEST(ListHome, AListOfTheNodesOwnTakesNoLock) {
  TempDir icons, node;
  int other = open(icons.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  icons.put("FILE", "x");
  const icons::ListHome home = icons::ListHome::choose(icons.path("FILE/"), node.dir());
  ASSERT_EQ(home.place(), icons::ListHome::Place::kNodeDir);
  DoorRig r;
  r.set_icon_dir(icons.dir());
  r.set_queue({"ONE.ICN"});
  EXPECT_EQ(icons::write_file_list(home, icons.dir(), r.queue).state, icons::ListWrite::kWritten);
  r.rig.line->feed("S");
  std::string list_at_run;
  r.rig.runner.action = [&](const std::vector<std::string>&, doorkit::Line&) {
    list_at_run = node.get("files.lst");
  };
  icons::TransferOutcome outcome;
  ASSERT_EQ(r.rig.run([&] {
    icons::offer_icon_transfer(r.kit, home, icons.dir(), r.queue, "SENDFILE", outcome);
  }),
            std::nullopt);
  EXPECT_FALSE(outcome.waited_for_other_node);
  ASSERT_EQ(r.rig.runner.runs.size(), 1u);
  EXPECT_EQ(r.rig.runner.runs[0],
            (std::vector<std::string>{"SENDFILE", "0", "@" + node.dir() + "files.lst"}));
  EXPECT_EQ(list_at_run, icons.dir() + "ONE.ICN\r\n");
  EXPECT_EQ(icons.names(), std::vector<std::string>{"FILE"});
  close(other);
}

TEST(OfferTransfer, ChoiceAndSenderCommandLine) {
  struct Case {
    std::string line_keys;
    int sysop_key;
    int com_port;  // as the drop file names it
    bool send;
    std::string port_arg;
  } cases[] = {
      {"S", doorkit::kNoKey, 1, true, "1"},
      {"xq\rs", doorkit::kNoKey, 4, true, "4"},  // other keys are ignored
      {"", 'S', -1, true, "0"},                  // the sysop's key counts too
      {"S", doorkit::kNoKey, 0, true, "0"},      // a local call names COM0
      {"A", doorkit::kNoKey, 1, false, ""},
      {"za", doorkit::kNoKey, 2, false, ""},
      {"", 'a', 1, false, ""},
  };
  const std::string menu = menu_bytes();
  for (const Case& c : cases) {
    TempDir t;
    DoorRig r(DoorEnv{{}, "SENDFILE"},
              [&](testsupport::KitRig& k) { k.info.com_port = c.com_port; });
    r.set_icon_dir(t.dir());
    r.set_queue({"ONE.ICN", "TWO.ICN"});
    r.write_file_list();
    std::string list = t.get("files.lst");
    if (c.sysop_key != doorkit::kNoKey) r.rig.sysop.keys.push_back(c.sysop_key);
    r.rig.line->feed(c.line_keys);
    std::string list_at_run;
    r.rig.runner.action = [&](const std::vector<std::string>&, doorkit::Line&) {
      list_at_run = t.get("files.lst");
    };

    ASSERT_EQ(r.rig.run([&] { r.offer(); }), std::nullopt) << c.line_keys;

    if (c.send) {
      EXPECT_EQ(r.rig.line->sent, menu + kBlockMode);
      ASSERT_EQ(r.rig.runner.runs.size(), 1u);
      EXPECT_EQ(r.rig.runner.runs[0],
                (std::vector<std::string>{"SENDFILE", c.port_arg, "@" + t.dir() + "files.lst"}));
      EXPECT_EQ(list_at_run, list);
    } else {
      EXPECT_EQ(r.rig.line->sent, menu);
      EXPECT_TRUE(r.rig.runner.runs.empty());
    }
    EXPECT_EQ(t.get("files.lst"), list);  // stays written either way
    EXPECT_EQ(r.progress(26), "   ICON TRANSFER MENU     ");
  }
}

TEST(OfferTransfer, MenuTextInTheColoursLeftByTheSurvey) {
  TempDir t;
  DoorRig r;
  doorkit::Screen& screen = r.kit.console();
  screen.gotoxy(19, 14);
  screen.write("#                                        #");
  screen.set_background(0);  // as the survey leaves it
  r.set_icon_dir(t.dir());
  r.set_queue({"ONE.ICN"});
  r.rig.line->feed("A");
  ASSERT_EQ(r.rig.run([&] { r.offer(); }), std::nullopt);
  EXPECT_EQ(screen.row_text(14).substr(18, 42),
            "#" + std::string(7, ' ') + "   ICON TRANSFER MENU     " + std::string(7, ' ') + "#");
  for (int col = 27; col <= 52; ++col) EXPECT_EQ(screen.cell(col, 14).attr, 0x0F) << col;
  EXPECT_EQ(screen.cell(26, 14).attr, 0x5F);
  EXPECT_EQ(screen.cell(53, 14).attr, 0x5F);
}

TEST(OfferTransfer, StaleListIsRewrittenUnderTheLockBeforeTheSender) {
  TempDir t;
  DoorRig r;
  queue_one_and_press_s(r, t.dir(), "MINE.ICN");
  t.put("files.lst", t.dir() + "THEIRS.ICN\r\n");  // another node wrote since
  bool locked_during_run = false;
  std::string list_at_run;
  r.rig.runner.action = [&](const std::vector<std::string>&, doorkit::Line&) {
    list_at_run = t.get("files.lst");
    int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
    locked_during_run = flock(other, LOCK_EX | LOCK_NB) != 0;
    close(other);
  };
  ASSERT_EQ(r.rig.run([&] { r.offer(); }), std::nullopt);
  EXPECT_EQ(list_at_run, t.dir() + "MINE.ICN\r\n");
  EXPECT_TRUE(locked_during_run);
  int after = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(after, LOCK_EX | LOCK_NB), 0);  // released on return
  close(after);
}

// The list written before the menu is this caller's and already synced: it
// is kept as it is, not written a second time. A link in its place is not
// taken for it, however it reads.
TEST(OfferTransfer, UnchangedListIsKeptButALinkIsReplaced) {
  for (bool link : {false, true}) {
    TempDir t;
    DoorRig r;
    r.set_icon_dir(t.dir());
    r.set_queue({"MINE.ICN"});
    ASSERT_EQ(r.write_file_list(), icons::ListWrite::kWritten);
    if (link) {
      t.put("elsewhere", t.get("files.lst"));
      unlink(t.path("files.lst").c_str());
      ASSERT_EQ(symlink(t.path("elsewhere").c_str(), t.path("files.lst").c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(t.path("files.lst").c_str(), &before), 0);
    r.rig.line->feed("S");
    ASSERT_EQ(r.rig.run([&] { r.offer(); }), std::nullopt);
    struct stat after {};
    ASSERT_EQ(lstat(t.path("files.lst").c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode)) << link;
    EXPECT_EQ(after.st_ino == before.st_ino, !link) << link;
    EXPECT_EQ(t.get("files.lst"), t.dir() + "MINE.ICN\r\n");
  }
}

// Each icon is looked at again under the lock, right before the sender: a
// link planted in its place since the list was written is left out, and
// when nothing is left the terminal is never put into block mode.
TEST(OfferTransfer, LinkPlantedAfterTheListIsLeftOutBeforeTheSender) {
  for (bool all : {false, true}) {
    TempDir t;
    TempDir elsewhere;
    elsewhere.put("secret", "not for callers");
    t.put("A.ICN", "a");
    t.put("B.ICN", "b");
    DoorRig r;
    r.set_icon_dir(t.dir());
    r.set_queue(all ? std::vector<std::string>{"B.ICN"}
                    : std::vector<std::string>{"A.ICN", "B.ICN"});
    ASSERT_EQ(r.write_file_list(), icons::ListWrite::kWritten);
    unlink(t.path("B.ICN").c_str());
    ASSERT_EQ(symlink(elsewhere.path("secret").c_str(), t.path("B.ICN").c_str()), 0);
    r.rig.line->feed("S");
    icons::TransferOutcome outcome;
    ASSERT_EQ(r.rig.run([&] { outcome = r.offer(); }), std::nullopt);
    ASSERT_EQ(outcome.refused.size(), 1u) << all;
    EXPECT_EQ(outcome.refused[0].name, "B.ICN");
    EXPECT_EQ(outcome.refused[0].reason, "link_outside");
    EXPECT_EQ(t.get("files.lst"), all ? "" : t.dir() + "A.ICN\r\n") << all;
    EXPECT_EQ(outcome.nothing_left, all);
    EXPECT_EQ(r.rig.runner.runs.size(), all ? 0u : 1u);
    if (all) {
      EXPECT_EQ(r.rig.line->sent, menu_bytes());  // no block mode
      EXPECT_EQ(r.kit.console().row_text(14).substr(26, 27), "  NO ICON LEFT TO SEND     ");
    }
  }
}

TEST(OfferTransfer, NoListMeansNoBlockModeAndNoSender) {
  TempDir t;
  t.put("REGULAR", "x");
  DoorRig r;
  r.set_icon_dir(t.path("REGULAR/"));
  r.set_queue({"ONE.ICN"});
  r.write_file_list();
  r.rig.line->feed("s");
  icons::TransferOutcome outcome;
  ASSERT_EQ(r.rig.run([&] { outcome = r.offer(); }), std::nullopt);
  EXPECT_EQ(r.rig.line->sent, menu_bytes());
  EXPECT_TRUE(r.rig.runner.runs.empty());
  EXPECT_TRUE(outcome.accepted);
  EXPECT_FALSE(outcome.list_written);
  EXPECT_FALSE(outcome.sender_started);
  std::string field = r.kit.console().row_text(14).substr(26, 33);
  EXPECT_EQ(field, "  FILE LIST NOT WRITTEN    " + std::string(6, ' '));
}

TEST(OfferTransfer, SenderThatNeverStartedCancelsBlockMode) {
  TempDir t;
  DoorRig r;
  r.rig.runner.can_start = false;
  queue_one_and_press_s(r, t.dir(), "ONE.ICN");
  icons::TransferOutcome outcome;
  ASSERT_EQ(r.rig.run([&] { outcome = r.offer(); }), std::nullopt);
  EXPECT_TRUE(outcome.list_written);
  EXPECT_FALSE(outcome.sender_started);
  EXPECT_EQ(r.rig.line->sent, menu_bytes() + kBlockMode + kCancel);
  EXPECT_EQ(r.rig.runner.runs.size(), 1u);
  EXPECT_EQ(r.kit.console().row_text(14).substr(26, 33),
            "  SENDER COULD NOT START   " + std::string(6, ' '));
}

// A sender that ran and failed: its status is kept, the sysop reads the
// failure in the progress field, the caller gets no cancel of our own (the
// sender had the line).
TEST(OfferTransfer, SenderThatFailedIsShownAsAFailedTransfer) {
  for (int status : {1, 3, 128 + 9}) {
    SCOPED_TRACE(status);
    TempDir t;
    DoorRig r;
    r.rig.runner.exit_status = status;
    queue_one_and_press_s(r, t.dir(), "ONE.ICN");
    icons::TransferOutcome outcome;
    ASSERT_EQ(r.rig.run([&] { outcome = r.offer(); }), std::nullopt);
    EXPECT_TRUE(outcome.sender_started);
    EXPECT_EQ(outcome.sender_exit, status);
    EXPECT_EQ(outcome.sender_argv, r.rig.runner.runs.at(0));
    EXPECT_EQ(r.rig.line->sent, menu_bytes() + kBlockMode);
    EXPECT_EQ(r.kit.console().row_text(14).substr(26, 33),
              "  TRANSFER FAILED          " + std::string(6, ' '));
  }
}

// The farewell's credits panel follows at once and covers the progress
// field, so each failure is held on the sysop's screen before it; a good
// transfer goes straight on.
TEST(OfferTransfer, AFailureStaysOnTheSysopsScreenBeforeTheFarewell) {
  enum class Fault { kNone, kNoList, kNoSender, kFailed };
  const struct {
    Fault fault;
    std::string field;
  } cases[] = {
      {Fault::kNone, "   ICON TRANSFER MENU     "},
      {Fault::kNoList, "  FILE LIST NOT WRITTEN    "},
      {Fault::kNoSender, "  SENDER COULD NOT START   "},
      {Fault::kFailed, "  TRANSFER FAILED          "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    TempDir t;
    t.put("REGULAR", "x");
    DoorRig r;
    queue_one_and_press_s(r, c.fault == Fault::kNoList ? t.path("REGULAR/") : t.dir(), "ONE.ICN");
    r.rig.runner.can_start = c.fault != Fault::kNoSender;
    r.rig.runner.exit_status = c.fault == Fault::kFailed ? 1 : 0;
    const int64_t before = r.rig.clock.now_ms();
    ASSERT_EQ(r.rig.run([&] { r.offer(); }), std::nullopt);
    const int64_t held = r.rig.clock.now_ms() - before;
    // What the sysop's terminal was last given to show.
    EXPECT_EQ(r.rig.sysop.last.row_text(14).substr(26, c.field.size()), c.field);
    if (c.fault == Fault::kNone)
      EXPECT_LE(held, 1000);  // only the second the line takes to settle
    else
      EXPECT_GE(held, 3000);
  }
}

TEST(OfferTransfer, WaitsForAnotherNodeWhileTheKitKeepsWatch) {
  TempDir t;
  DoorRig r;
  queue_one_and_press_s(r, t.dir(), "MINE.ICN");
  int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // The caller hangs up while the other node's transfer still runs.
  r.rig.line->drop_carrier_at(r.rig.clock.now_ms() + 5'000);
  auto exit = r.rig.run([&] { r.offer(); });
  EXPECT_EQ(exit, doorkit::ExitCode::kCarrierLost);
  EXPECT_TRUE(r.rig.runner.runs.empty());
  EXPECT_EQ(r.rig.line->sent.find(kBlockMode), std::string::npos);
  close(other);
}

TEST(OfferTransfer, SendsOnceTheOtherNodeIsDone) {
  TempDir t;
  DoorRig r;
  queue_one_and_press_s(r, t.dir(), "MINE.ICN");
  int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // The kit's idle warning shows it kept watch through the wait; the other
  // node finishes right then.
  std::string field;
  r.rig.line->on_write = [&](const std::string& bytes) {
    if (bytes.find("still there") == std::string::npos) return;
    field = r.progress(27);
    flock(other, LOCK_UN);
  };
  icons::TransferOutcome outcome;
  ASSERT_EQ(r.rig.run([&] { outcome = r.offer(); }), std::nullopt);
  EXPECT_TRUE(outcome.waited_for_other_node);
  EXPECT_TRUE(outcome.sender_started);
  EXPECT_EQ(field, "  WAITING FOR OTHER NODE   ");
  ASSERT_EQ(r.rig.runner.runs.size(), 1u);
  EXPECT_EQ(r.rig.line->sent.substr(r.rig.line->sent.size() - kBlockMode.size()), kBlockMode);
  EXPECT_EQ(r.progress(26), "   ICON TRANSFER MENU     ");
  close(other);
}

// What the farewell may take for granted after a transfer: only what the
// sender's report says arrived, or, without a report, a sender that ended
// well. A report cut short is completed with the icons it never named.
TEST(SettleTransfer, TheShortfallFollowsTheSendersReport) {
  using util::Fields;
  const Fields sz = {{"sender", "/usr/bin/sz"}, {"exit", "0"}};
  const Fields a_sent = {{"file", "A.ICN"}, {"outcome", "sent"}, {"bytes", "40"}};
  const Fields earth_kept = {{"file", "dcearth.icn"}, {"outcome", "skipped"}};
  const Fields earth_failed = {{"file", "DCEARTH.ICN"}, {"outcome", "error"}};
  const struct Case {
    const char* what;
    std::vector<Fields> report;
    int exit;
    bool refuse_earth;
    bool icons_missing, earth_missing;
    size_t unsent;  // in the report once settled
  } cases[] = {
      {"no report, ended well", {}, 0, false, false, false, 0},
      {"no report, failed", {}, 1, false, true, true, 0},
      {"all arrived or kept, any case", {a_sent, earth_kept, sz}, 0, false, false, false, 0},
      {"the earth icon failed", {a_sent, earth_failed, sz}, 0, false, true, true, 0},
      {"cut short", {a_sent}, 137, false, true, true, 1},
      {"cut short, the rest refused", {a_sent}, 137, true, true, true, 0},
  };
  for (const Case& c : cases) {
    icons::IconQueue queue;
    queue.needed_icons = {"A.ICN", "DCEARTH.ICN"};
    icons::TransferOutcome o;
    o.chosen = o.accepted = o.list_written = o.sender_started = true;
    o.sender_exit = c.exit;
    o.sender_argv = {"/usr/lib/glyphkpr/SENDFILE", "0", "@/srv/icons/files.lst"};
    if (c.refuse_earth) o.refused.push_back({"DCEARTH.ICN", "link_outside", "planted"});
    icons::settle_transfer(queue, c.report, o);
    EXPECT_EQ(o.shortfall.icons_missing, c.icons_missing) << c.what;
    EXPECT_EQ(o.shortfall.earth_missing, c.earth_missing) << c.what;
    EXPECT_EQ(o.report.unsent, c.unsent) << c.what;
    const bool cut = c.report.size() == 1;
    EXPECT_EQ(o.report.lines.size(), c.report.size() + (cut ? 1 + c.unsent : 0)) << c.what;
    if (cut) {
      EXPECT_EQ(o.report.lines.back().fields.back().value,
                "/usr/lib/glyphkpr/SENDFILE ended before its report was complete")
          << c.what;
    }
  }
  // Declined, nothing is missing; a list never written sent nothing at all.
  icons::IconQueue queue;
  queue.needed_icons = {"A.ICN"};
  icons::TransferOutcome declined;
  declined.chosen = true;
  icons::settle_transfer(queue, {a_sent, sz}, declined);
  EXPECT_FALSE(declined.shortfall.icons_missing);
  icons::TransferOutcome no_list;
  no_list.chosen = no_list.accepted = true;
  icons::settle_transfer(queue, {a_sent, sz}, no_list);
  EXPECT_TRUE(no_list.shortfall.icons_missing);
  EXPECT_FALSE(no_list.shortfall.earth_missing);
  EXPECT_TRUE(no_list.report.lines.empty());
}

}  // namespace
}  // namespace glyph
