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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Demo, SaysWhatBecameOfEachIconAndWritesThePictures) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "demo-test-XXXXXX").string();
  const std::string out = mkdtemp(tmpl.data());
  const std::string cmd = "GLYPHKPR_DEMO_BUILD='" + std::string(BUILD_DIR) +
                          "' GLYPHKPR_DEMO_OUT='" + out + "' bash '" + std::string(DEMO_SCRIPT) +
                          "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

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
      const uint8_t* px = &last.bytes[((22 + y) * 640 + 152 + x) * 4];
      differ += px[0] != c.r || px[1] != c.g || px[2] != c.b;
    }
  }
  EXPECT_EQ(differ, 0);
  std::filesystem::remove_all(out);
}

}  // namespace
