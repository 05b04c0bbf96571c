// What a terminal of a given size shows after the bytes the sysop's console
// sends it: cursor positioning, erase-display, colours (ignored) and UTF-8
// text, which is all the console's drawing uses. Cells hold UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class AnsiScreen {
 public:
  AnsiScreen(int cols, int rows) : cols_(cols), rows_(rows) { clear(); }

  void feed(std::string_view bytes) {
    for (char ch : bytes) step(static_cast<unsigned char>(ch));
  }

  // 1-based; "" outside the screen.
  std::string cell(int col, int row) const {
    if (col < 1 || col > cols_ || row < 1 || row > rows_) return "";
    return cells_[(row - 1) * cols_ + (col - 1)];
  }
  std::string row_text(int row) const {
    std::string out;
    for (int c = 1; c <= cols_; ++c) out += cell(c, row);
    return out;
  }
  // Every row, joined by newlines, trailing blanks kept.
  std::string text() const {
    std::string out;
    for (int r = 1; r <= rows_; ++r) out += row_text(r) + "\n";
    return out;
  }
  int cursor_col() const { return col_; }
  int cursor_row() const { return row_; }

 private:
  void clear() { cells_.assign(static_cast<size_t>(cols_ * rows_), " "); }

  void put(const std::string& glyph) {
    if (col_ >= 1 && col_ <= cols_ && row_ >= 1 && row_ <= rows_)
      cells_[(row_ - 1) * cols_ + (col_ - 1)] = glyph;
    ++col_;
  }

  void csi(char final) {
    std::vector<int> p;
    int v = -1;
    for (char c : params_) {
      if (c >= '0' && c <= '9') {
        v = (v < 0 ? 0 : v * 10) + (c - '0');
      } else if (c == ';') {
        p.push_back(v);
        v = -1;
      }
    }
    p.push_back(v);
    auto arg = [&](size_t i, int def) { return i < p.size() && p[i] >= 0 ? p[i] : def; };
    if (final == 'H') {
      row_ = arg(0, 1);
      col_ = arg(1, 1);
    } else if (final == 'J' && arg(0, 0) == 2) {
      clear();
    }
    // Modes (the alternate screen, the cursor's visibility) change nothing
    // that is read here: the console clears explicitly after entering.
  }

  void step(unsigned char b) {
    switch (state_) {
      case kText:
        if (b == 0x1B) {
          state_ = kEsc;
        } else if (b == '\r') {
          col_ = 1;
        } else if (b == '\n') {
          ++row_;
        } else if (b >= 0x80 && b < 0xC0 && !utf8_.empty()) {
          utf8_ += static_cast<char>(b);
          if (--utf8_left_ == 0) {
            put(utf8_);
            utf8_.clear();
          }
        } else if (b >= 0xC0) {
          utf8_ = std::string(1, static_cast<char>(b));
          utf8_left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        } else if (b >= 0x20) {
          put(std::string(1, static_cast<char>(b)));
        }
        return;
      case kEsc:
        state_ = b == '[' ? kCsi : kText;
        params_.clear();
        return;
      case kCsi:
        if (b >= 0x40 && b <= 0x7E) {
          csi(static_cast<char>(b));
          state_ = kText;
        } else {
          params_ += static_cast<char>(b);
        }
        return;
    }
  }

  enum State { kText, kEsc, kCsi };
  int cols_, rows_;
  std::vector<std::string> cells_;
  int col_ = 1, row_ = 1;
  State state_ = kText;
  std::string params_;
  std::string utf8_;
  int utf8_left_ = 0;
};

}  // namespace testsupport
