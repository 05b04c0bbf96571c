// The four fixed RIPscrip scenes. Each is a list of lines sent as they stand;
// every scene first kills the mouse regions and resets the windows, so
// nothing of the scene before it survives.
#include "rip/scenes.h"

#include <cstddef>
#include <iterator>

#include "rip/remote.h"

namespace glyph::rip {

namespace {

template <size_t N>
void send_lines(doorkit::Kit& kit, const char* const (&lines)[N]) {
  for (const char* line : lines) send_remote(kit, line);
}

constexpr const char* kTitleScene[] = {
    "\f\n\r",
    "!|1K|*|w0000270N12|W00|Y00000100\n\r",
    "!|1B4V0J0202YW030F000B010900040E0300004V\n\r",
    "!|1U5V6I00001V00<>Continue<>C\n\r",
    "!|1B0000010PVS050E000B010900000000000000\n\r",
    "!|1U110PG25Z0000<><>|c00|Y04000500\n\r",
    "!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r",
    "!|Y08000100|@5F3QRED HERON SOFTWARE|c00|Y02000400\n\r",
    "!|@5556Programmed by Mara Quill and Tobias Wren\n\r",
    "!|@555S |#|#|#\n\r",
};

constexpr const char* kUpToDateScene[] = {
    "\f\n\r",
    "!|1K|*|w0000270N12\n\r",
    "!|1B0000010PVS050E000B010900000000000000|W00|Y00000100\n\r",
    "!|1U2S1GDW5H0000<><>|c00|Y06000300\n\r",
    "!|@3W1WAll Of Your ICONS Are Up To Date.\n\r",
    "!|1B00000201E4030F0009080100060E07000000\n\r",
    "!|1U5O43AI4S1V00<>Continue<>C|#|#|#\n\r",
};

constexpr const char* kTransferMenuScene[] = {
    "\f\n\r",
    "!|1K|*|w0000270N12|c0F|W00|Y00000100\n\r",
    "!|1B00000102ZW050E000F080700040000000000\n\r",
    "!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r",
    "!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r",
    "!|1B00000200LC030F000F080700000103000000\n\r",
    "!|1U1O0OG43S0000<><>|Y02000800|@5K0SGLYPH KEEPER\n\r",
    "!|c00|@5J0UGLYPH KEEPER|Y02000600\n\r",
    "!|@261RGlyph Keeper will send the needed ICONS to your\n\r",
    "!|@2628system and automatically install them in your\n\r",
    "!|@262Pterminal's icon directory on the fly !|#|#|#\n\r",
};

// DCEARTH is loaded without asking whether the terminal has it: the survey
// adds it to the master set, so a terminal that lacks it has just been sent it.
// The two support boards here are the ones the sysop's credits panel names.
constexpr const char* kFarewellScene[] = {
    "\f\n\r",
    "!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r",
    "!|Y02000500|@1J5SThe Heron's Nest BBS\n\r",
    "!|@1J66Cranewater, OR|@1J6KFido 1:999/101\n\r",
    "!|@1J6Y(555) 555-0142|@1J7CHome of Glyph Keeper\n\r",
    "!|@A85RLantern Point BBS|@A865Fenwick Bay, ME\n\r",
    "!|@A86JFido 1:999/202|@A86X(555) 555-0187\n\r",
    "!|@A87BRIP Art & Icons|c0E|@DB19(R)eturn To BBS\n\r",
    "!|@DB1N      Or|@DB21Click On Earth Ball|c0F\n\r",
    "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r",
};

}  // namespace

void show_title_scene(doorkit::Kit& kit) {
  send_lines(kit, kTitleScene);
  kit.wait_choice("C");
}

void show_up_to_date_scene(doorkit::Kit& kit) { send_lines(kit, kUpToDateScene); }

void show_transfer_menu_scene(doorkit::Kit& kit) { send_lines(kit, kTransferMenuScene); }

void show_farewell_scene(doorkit::Kit& kit) { send_lines(kit, kFarewellScene); }

void show_farewell_scene(doorkit::Kit& kit, const TransferShortfall& shortfall) {
  if (!shortfall.icons_missing) return show_farewell_scene(kit);
  // The note stands under the return prompt, in its yellow and small font.
  // A terminal told to load an icon it lacks draws its own error box in the
  // scene, so the earth ball is loaded only when it arrived; its mouse
  // region stays all the same, the one thing a caller without a keyboard
  // can answer.
  constexpr const char* kFirstWithoutBall = "!|1K|*|w0000270N12|c07|W00\n\r";
  constexpr const char* kPromptWithNote =
      "!|@DB1N      Or|@DB21Click On Earth Ball|@DB2FSome ICONS Not Sent|c0F\n\r";
  constexpr size_t kLines = std::size(kFarewellScene);
  for (size_t i = 0; i < kLines; ++i) {
    const char* line = kFarewellScene[i];
    if (i == 1 && shortfall.earth_missing) line = kFirstWithoutBall;
    if (i == kLines - 2) line = kPromptWithNote;
    send_remote(kit, line);
  }
}

}  // namespace glyph::rip
