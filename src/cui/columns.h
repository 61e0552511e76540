// Columns: aligns tab-separated text into a table.
//
// Text written to a Columns is split into lines at "\n" and into cells at "\t". A cell ended by a
// tab belongs to a column; the text after a line's last tab does not. Each column of a block of
// consecutive lines that all have that column is as wide as its widest cell (counted in UTF-8
// characters) plus the padding, cells filled up with blanks. Flush() returns the aligned text of
// everything written so far and starts afresh. Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxel::cui {

class Columns {
 public:
  explicit Columns(int padding = 2) : padding_(padding) {}

  void Write(std::string_view text);
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;
  };
  using Line = std::vector<Cell>;  // the last cell is the text after the last tab
  void Format(std::string& out, size_t line0, size_t line1, std::vector<int>& widths) const;
  void WriteLines(std::string& out, size_t line0, size_t line1,
                  const std::vector<int>& widths) const;

  int padding_;
  std::vector<Line> lines_{Line{Cell{}}};
};

}  // namespace moxel::cui
