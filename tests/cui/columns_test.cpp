/*
 * Feeds tab-separated text to Columns and compares what Flush returns, covering the alignment
 * rules first and then the state kept between calls.
 */
#include "cui/columns.h"

#include <gtest/gtest.h>

namespace moxel::cui {
namespace {

// A column is as wide as its widest cell plus two blanks: "Difficulty" has 10 letters, so "31" is
// followed by 10 blanks. The last cell of a line is not padded.
TEST(Columns, AlignsBlocksOfCells) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"statistics table", "Difficulty\tCount\n31\t1\n16\t1234\nTotal\t1235\n",
       "Difficulty  Count\n31          1\n16          1234\nTotal       1235\n"},
      {"header only", "Difficulty\tCount\nTotal\t0\n", "Difficulty  Count\nTotal       0\n"},
      {"wide characters count once", "äöü\tx\na\ty\n", "äöü  x\na    y\n"},
      {"a line without tabs ends the block", "a\tb\nplain\nlonger cell\tc\n",
       "a  b\nplain\nlonger cell  c\n"},
      {"nested columns", "a\tb\tc\naaaa\tb\n", "a     b  c\naaaa  b\n"},
      {"empty cells", "\tx\n\t\n", "  x\n  \n"},
      {"unterminated last line", "k\tv\nkk\tvv", "k   v\nkk  vv"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    // A new object for each case keeps the cases independent.
    Columns cols;
    cols.Write(c.in);
    EXPECT_EQ(cols.Flush(), c.want) << c.name;
  }
}

TEST(Columns, WritesMayCutCellsAndFlushStartsAfresh) {
  Columns cols;
  // The cuts fall inside words and between a tab and its next cell, so widths can be measured only
  // on the joined text.
  for (const char* piece : {"Diffi", "culty\tCo", "unt\n", "7\t", "3\n"}) cols.Write(piece);
  EXPECT_EQ(cols.Flush(), "Difficulty  Count\n7           3\n");
  // After Flush the column is 3 wide, not 12: neither text nor widths carry over.
  cols.Write("x\ty\n");
  EXPECT_EQ(cols.Flush(), "x  y\n");
}

}  // namespace
}  // namespace moxel::cui
