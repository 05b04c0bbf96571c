// scripts/demo with the binaries of this build: the summary per icon, and
// the pictures it says it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "icons/icn_format.h"
#include "icontool/png_io.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller as
// a failed search or a failed decode.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plays the demo into `out`; its output, or "" when it did not exit 0.
std::string play_demo(const std::string& out, const std::string& args) {
  // The paths stand in single quotes so that spaces in them survive the shell. `args` stays bare,
  // so an empty string adds no argument at all. 2>&1 folds the error output into the text that a
  // failure prints.
  const std::string cmd = "GLYPHKPR_DEMO_BUILD='" + std::string(BUILD_DIR) +
                          "' GLYPHKPR_DEMO_OUT='" + out + "' bash '" + std::string(DEMO_SCRIPT) +
                          "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string text;
  // The output is read to its end before pclose, since closing the pipe early could kill the
  // script in the middle of a write.
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // pclose gives a wait status, not an exit code: a script killed by a signal fails WIFEXITED and
  // counts as a failure too.
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << text;
    return "";
  }
  return text;
}

TEST(Demo, SaysWhatBecameOfEachIconAndWritesThePictures) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "demo-test-XXXXXX").string();
  const std::string out = mkdtemp(tmpl.data());
  const std::string text = play_demo(out, "");
  ASSERT_FALSE(text.empty());

  // The caller's story in plain words, and no protocol trace unless asked.
  for (const char* line : {
           "it answered RIPSCRIP015410.\n",
           "Scene 2, the title, waiting for Continue:\n",
           "Scene 3, the survey: each master icon asked about in turn:\n",
           "Scene 4, the menu: send the updated icons, or abort:\n",
           "Scene 5, the farewell: the earth ball and the support boards:\n",
           "    MOON.ICN     held, 40 bytes\n",
           "    SUN.ICN      not held\n",
           "  It sent by Zmodem: DCEARTH.ICN MOON.ICN SUN.ICN\n",
           "  Already current, not sent: STAR.ICN\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("RIP_FILE_QUERY"), std::string::npos) << text;
  EXPECT_NE(slurp(out + "/trace.txt").find("RIP_FILE_QUERY"), std::string::npos);

  for (const char* line :
       {"  DCEARTH.ICN: missing, sent\n", "  MOON.ICN: held at another size, replaced\n",
        "  STAR.ICN: up to date, left alone\n", "  SUN.ICN: missing, sent\n",
        "door exit code: 10"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // Every picture it names exists; the scenes are the 640 x 350 screen.
  std::vector<std::string> scenes;
  std::istringstream lines(text.substr(text.find("== pictures")));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos || line.find(".png") == std::string::npos) continue;
    const std::string path = line.substr(slash);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    if (line.find("caller's screen") != std::string::npos) scenes.push_back(path);
  }
  ASSERT_GE(scenes.size(), 4u) << text;
  EXPECT_TRUE(std::filesystem::exists(out + "/icons.png"));

  picture::Rgba last;
  picture::TextChunks chunks;
  std::string error;
  ASSERT_TRUE(picture::read_png(scenes.back(), last, chunks, error)) << error;
  EXPECT_EQ(last.width, 640);
  EXPECT_EQ(last.height, 350);
  // The farewell scene comes last, the earth icon the terminal received at
  // (152,22).
  const auto earth = glyph::icons::decode_icn(slurp(std::string(BUILD_DIR) + "/DCEARTH.ICN"));
  ASSERT_TRUE(earth.icon);
  int differ = 0;
  for (int y = 0; y < earth.icon->height; ++y) {
    for (int x = 0; x < earth.icon->width; ++x) {
      const auto& c = picture::ega_palette()[earth.icon->pixels[y * earth.icon->width + x]];
      const uint8_t* px = &last.bytes[(static_cast<size_t>(22 + y) * 640 + 152 + x) * 4];
      differ += px[0] != c.r || px[1] != c.g || px[2] != c.b;
    }
  }
  EXPECT_EQ(differ, 0);
  std::filesystem::remove_all(out);
}

TEST(Demo, PrintsTheProtocolTraceWhenAsked) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "demo-test-XXXXXX").string();
  const std::string out = mkdtemp(tmpl.data());
  const std::string text = play_demo(out, "--trace");
  ASSERT_FALSE(text.empty());
  const size_t trace = text.find("== the protocol trace");
  ASSERT_NE(trace, std::string::npos) << text;
  // The search starts at the trace heading, so a match earlier in the output does not count.
  EXPECT_NE(text.find("RIP  1F RIP_FILE_QUERY mode=2 res=0000 text=\"SUN.ICN\"", trace),
            std::string::npos)
      << text;
  EXPECT_LT(trace, text.find("== the call, as the caller lived it"));
  std::filesystem::remove_all(out);
}

}  // namespace
