// What a caller's terminal must receive, byte for byte, written out here on
// their own so that a change in the door's texts fails these tests.
#pragma once

#include <string>

namespace e2e {

using std::string;

inline const string kVersionQuery = string("\n\r!|1K|1\x1b") + "0000$RIPVER$|#|#|#\n\r";
inline const string kRevPhaser = string("\n\r!|1K|1\x1b") + "0000$REVPHASER$|#|#|#\n\r";
inline const string kSceneReset = "\f\n\r!|*|\n\r";

// ANSI colours as the kit sends them (ESC [ 0 ; [bright ;] 3f ; 4b m).
inline const string kGreyOnBlack = "\x1b[0;37;40m";
inline const string kYellow = "\x1b[0;1;33;40m";
inline const string kBlackOnBlack = "\x1b[0;30;40m";
inline const string kLightCyan = "\x1b[0;1;36;40m";
inline const string kWhite = "\x1b[0;1;37;40m";
inline const string kLightMagenta = "\x1b[0;1;35;40m";
inline const string kRow2 = "\x1b[2;1H";

// Start-up for an ANSI-marked caller: clear, colour, the notice, first try.
inline const string kStartup = "\f" + kGreyOnBlack + kYellow + "Testing For RIP Capability";
inline const string kFirstTry = kBlackOnBlack + kRow2 + kVersionQuery;
inline const string kLaterTry = kRow2 + kVersionQuery;

inline const string kTextPath =
    kYellow +
    "\n\rRIP Terminal Not Detected (local)\n\r\n\r"
    "\n\rGLYPH KEEPER, the RIPscrip icon keeper from Red Heron Software\n\r"
    "\n\rWritten by Mara Quill and Tobias Wren\n\r\n\r"
    "\n\r" +
    kWhite + "(" + kYellow + "R" + kWhite + ")eturn To BBS";

inline const string kTitleScene =
    "\f\n\r"
    "!|1K|*|w0000270N12|W00|Y00000100\n\r"
    "!|1B4V0J0202YW030F000B010900040E0300004V\n\r"
    "!|1U5V6I00001V00<>Continue<>C\n\r"
    "!|1B0000010PVS050E000B010900000000000000\n\r"
    "!|1U110PG25Z0000<><>|c00|Y04000500\n\r"
    "!|@3G1WGLYPH KEEPER|c0F|@3E1YGLYPH KEEPER|c0E\n\r"
    "!|Y08000100|@5F3QRED HERON SOFTWARE|c00|Y02000400\n\r"
    "!|@5556Programmed by Mara Quill and Tobias Wren\n\r"
    "!|@555S |#|#|#\n\r";

inline const string kUpToDateScene =
    "\f\n\r"
    "!|1K|*|w0000270N12\n\r"
    "!|1B0000010PVS050E000B010900000000000000|W00|Y00000100\n\r"
    "!|1U2S1GDW5H0000<><>|c00|Y06000300\n\r"
    "!|@3W1WAll Of Your ICONS Are Up To Date.\n\r"
    "!|1B00000201E4030F0009080100060E07000000\n\r"
    "!|1U5O43AI4S1V00<>Continue<>C|#|#|#\n\r";

inline const string kTransferMenuScene =
    "\f\n\r"
    "!|1K|*|w0000270N12|c0F|W00|Y00000100\n\r"
    "!|1B00000102ZW050E000F080700040000000000\n\r"
    "!|1U9Q4GAK542B00<>Send Updated ICONS<>S\n\r"
    "!|1U9Q5KAK681T00<>Abort ICON Transfer<>A\n\r"
    "!|1B00000200LC030F000F080700000103000000\n\r"
    "!|1U1O0OG43S0000<><>|Y02000800|@5K0SGLYPH KEEPER\n\r"
    "!|c00|@5J0UGLYPH KEEPER|Y02000600\n\r"
    "!|@261RGlyph Keeper will send the needed ICONS to your\n\r"
    "!|@2628system and automatically install them in your\n\r"
    "!|@262Pterminal's icon directory on the fly !|#|#|#\n\r";

inline const string kFarewellScene =
    "\f\n\r"
    "!|1K|*|w0000270N12|1I480M00110DCEARTH|c07|W00\n\r"
    "!|Y02000500|@1J5SThe Heron's Nest BBS\n\r"
    "!|@1J66Cranewater, OR|@1J6KFido 1:999/101\n\r"
    "!|@1J6Y(555) 555-0142|@1J7CHome of Glyph Keeper\n\r"
    "!|@A85RLantern Point BBS|@A865Fenwick Bay, ME\n\r"
    "!|@A86JFido 1:999/202|@A86X(555) 555-0187\n\r"
    "!|@A87BRIP Art & Icons|c0E|@DB19(R)eturn To BBS\n\r"
    "!|@DB1N      Or|@DB21Click On Earth Ball|c0F\n\r"
    "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r";

// The farewell after a transfer that left the terminal without some icons,
// the earth icon among them: no load of the earth icon it lacks, a short
// note under the earth-ball prompt, and the mouse region that sends "R".
inline const string kFarewellWithoutBall =
    "\f\n\r"
    "!|1K|*|w0000270N12|c07|W00\n\r"
    "!|Y02000500|@1J5SThe Heron's Nest BBS\n\r"
    "!|@1J66Cranewater, OR|@1J6KFido 1:999/101\n\r"
    "!|@1J6Y(555) 555-0142|@1J7CHome of Glyph Keeper\n\r"
    "!|@A85RLantern Point BBS|@A865Fenwick Bay, ME\n\r"
    "!|@A86JFido 1:999/202|@A86X(555) 555-0187\n\r"
    "!|@A87BRIP Art & Icons|c0E|@DB19(R)eturn To BBS\n\r"
    "!|@DB1N      Or|@DB21Click On Earth Ball|@DB2FSome ICONS Not Sent|c0F\n\r"
    "!|@DH1AR|1M004C0OC04A1100000R|#|#|#\n\r";

// Sends, then answers whichever farewell comes with a typed R.
inline const char kSendThenTypeR[] =
    "click:Continue;click:Send Updated ICONS;wait:(R)eturn To BBS;wait:|#|#|#;key:R";

inline const string kSurveyHeader = kSceneReset +
                                    "!|1K|w0000000000\n\r"
                                    "!|1B0000010PVS050E000B010900000000000000|W00\n\r"
                                    "!|Y00000100|1U4B36BY510000<>Checking For ICONS:<>\n\r"
                                    "!|c00|Y02000500|@5G3IChecking For ICONS:\n\r"
                                    "!|1B00000200LC030F000F080700000103000000\n\r";

inline const string kRedStyle = "!|1B00000200LC0304000F080700000103000000\n\r";
inline const string kBlueStyle = "!|1B00000200LC0301000F080700000103000000\n\r";
inline const string kBlockMode = string("\n\r!|9\x1b") + "07040000<>\n\r";

enum class Outcome { kAbsent, kDifferent, kCurrent };

// One icon's exchange: name button, file query, the echo of the reply the
// terminal sent, the status button.
inline string survey_item(const string& name, const string& reply, Outcome outcome) {
  string padded = name + string(12 - name.size(), ' ');
  string out = "!|1U4U48BF4O0000<>" + padded + "<>" + "\n\r!|1F020000" + name + "\n\r";
  out += reply + "\n\r";
  switch (outcome) {
    case Outcome::kAbsent:
      out += kRedStyle + "!|1U4U48BF4O0000<>NOT FOUND<>";
      break;
    case Outcome::kDifferent:
      out += kRedStyle + "!|1U4U48BF4O0000<>FOUND<>";
      break;
    case Outcome::kCurrent:
      out += kBlueStyle + "!|1U4U48BF4O0000<>ICON FOUND<>";
      break;
  }
  return out;
}

}  // namespace e2e
