// Screen: a full-screen text display inside a light box.
//
// Text is written to the pending frame with Write (for example through Columns) and shown with
// Flush, which draws it inside a box the size of the terminal, starting two cells in; lines and
// characters beyond the inner area are cut, and every character takes one cell. Run is the event
// loop: it redraws the last frame when the terminal is resized and returns when the user presses
// Esc or Ctrl-C (or the stop context given to it is done, or the terminal fails); from then on the
// screen counts as closed and Flush fails with "context canceled". Close restores the terminal.
//
// While a screen is open, log entries bound for a terminal are held back (log::TerminalHold) and
// written when it closes, so that none scrolls the box away.
//
// Only one screen may be open in a process. A drawer takes Lock/Unlock around a whole update
// (Write... Flush) so that updates from several threads do not mix; Write, Flush, Size and the
// event loop's redraws are safe from any thread. Close must not run beside Run.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace moxel::log {
class TerminalHold;
}

namespace moxel::cui {

struct Point {
  int X = 0;
  int Y = 0;
};

// A rectangle of cells; Max is exclusive.
struct Rect {
  Point Min;
  Point Max;
};

// The characters of a box, row by row: corners, edges and centre.
using rectStyle = std::array<std::array<char32_t, 3>, 3>;

inline constexpr rectStyle lightStyle = {{
    {U'\u250C', U'\u2500', U'\u2510'},
    {U'\u2502', U' ', U'\u2502'},
    {U'\u2514', U'\u2500', U'\u2518'},
}};

class Screen;

// Opens the terminal (escape-key input, hidden cursor). Fails with "only one screen allowed at a
// time" while another screen is open, or when there is no usable terminal.
Result<std::unique_ptr<Screen>> NewScreen();

class Screen {
 public:
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  // Closes the screen if Close has not run.
  ~Screen();

  // Appends text to the pending frame; never fails.
  size_t Write(std::string_view text);
  void Lock() { rendering_.lock(); }
  void Unlock() { rendering_.unlock(); }
  // Draws the pending frame and starts a new, empty one. Fails with "context canceled" once the
  // screen is closed (the pending frame is dropped all the same).
  Error Flush();
  // The event loop (see above). Returns ok when the user closed the screen or stop is done.
  Error Run(const Context& stop = Context::Background());
  // Marks the screen closed and restores the terminal; never fails.
  Error Close();
  // Width and height of the text area: the terminal less 4 in each direction, at least 0.
  std::pair<int, int> Size();

 private:
  friend Result<std::unique_ptr<Screen>> NewScreen();
  struct frame {
    Point size;
    std::string content;
  };
  Screen() = default;
  // Draws the flushed frame; blitting_ must be held.
  Error blit();
  void drawRect(Rect r, const rectStyle& style);

  std::mutex rendering_;
  std::mutex blitting_;  // guards the terminal and the fields below
  bool closed_ = false;
  bool terminal_open_ = false;
  frame flushed_;
  frame pending_;
  std::unique_ptr<log::TerminalHold> log_hold_;  // while the terminal is open
};

}  // namespace moxel::cui
