// The key filter on whatever a line may carry, in chunks at times picked
// from the input: it must never make up a byte, never reorder what it lets
// through, and never hold anything once the line has been quiet long enough.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "doorkit/key_filter.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// True when `keys` can be read off `in` left to right.
bool is_subsequence(const std::string& keys, const std::string& in) {
  size_t at = 0;
  for (char c : in)
    if (at < keys.size() && keys[at] == c) ++at;
  return at == keys.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunking; the rest is the line.
  const unsigned step = 1 + data[0] % 16;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  doorkit::KeyFilter filter;
  std::string keys;
  int64_t now = 0;
  for (size_t pos = 0; pos < in.size(); pos += step) {
    const size_t n = std::min<size_t>(step, in.size() - pos);
    filter.feed(reinterpret_cast<const uint8_t*>(in.data() + pos), n, now, keys);
    // Gaps of a few milliseconds to over the lone-ESC time, from the bytes.
    now += static_cast<uint8_t>(in[pos]) * 3;
    filter.tick(now, keys);
  }
  check(is_subsequence(keys, in));
  filter.tick(now + doorkit::KeyFilter::kReportQuietMs + doorkit::KeyFilter::kLoneEscMs, keys);
  check(!filter.in_sequence());
  check(is_subsequence(keys, in));
  return 0;
}
