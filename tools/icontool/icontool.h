// glyphkpr-icons: the sysop's tool for master icons. Each command takes its
// arguments and two streams and returns the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace icontool {

// 0 when no icon would reach callers broken, 1 when one would, 2 when the
// directory cannot be read.
int check(const std::string& dir, std::ostream& out, std::ostream& err);
// 0 written, 1 not (the reason on `err`).
int sheet(const std::string& dir, const std::string& png, std::ostream& out, std::ostream& err);
int to_png(const std::string& icn, const std::string& png, std::ostream& err);
int from_png(const std::string& png, const std::string& icn, bool dither, std::ostream& err);

// The whole command line, argv[0] excluded.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char kUsage[];

}  // namespace icontool
