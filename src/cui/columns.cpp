#include "cui/columns.h"

namespace moxel::cui {

namespace {
int Utf8Length(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}
}  // namespace

void Columns::Write(std::string_view text) {
  for (char c : text) {
    Cell& cell = lines_.back().back();
    switch (c) {
      case '\t':
        cell.width = Utf8Length(cell.text);
        lines_.back().push_back(Cell{});
        break;
      case '\n':
        cell.width = Utf8Length(cell.text);
        lines_.push_back(Line{Cell{}});
        break;
      default:
        cell.text += c;
    }
  }
}

void Columns::WriteLines(std::string& out, size_t line0, size_t line1,
                         const std::vector<int>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& cell = line[j];
      out += cell.text;
      if (j < widths.size() && j + 1 < line.size()) {
        int width = Utf8Length(cell.text);
        if (widths[j] > width) out.append(static_cast<size_t>(widths[j] - width), ' ');
      }
    }
    // Every line but the one still open was ended by a newline.
    if (i + 1 < lines_.size()) out += '\n';
  }
}

// Lays out lines [line0, line1) whose first widths.size() columns are already measured: each run
// of lines that have the next column becomes a block with its own width, laid out recursively.
void Columns::Format(std::string& out, size_t line0, size_t line1, std::vector<int>& widths) const {
  size_t column = widths.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    WriteLines(out, line0, cur, widths);
    line0 = cur;
    int width = 0;
    for (; cur < line1 && column + 1 < lines_[cur].size(); ++cur) {
      width = std::max(width, Utf8Length(lines_[cur][column].text) + padding_);
    }
    widths.push_back(width);
    Format(out, line0, cur, widths);
    widths.pop_back();
    line0 = cur;
    if (cur == line1) break;
  }
  WriteLines(out, line0, line1, widths);
}

std::string Columns::Flush() {
  std::string out;
  std::vector<int> widths;
  // A final line with no text is only the place after the last newline.
  size_t n = lines_.size();
  Format(out, 0, n, widths);
  lines_.assign(1, Line{Cell{}});
  return out;
}

}  // namespace moxel::cui
