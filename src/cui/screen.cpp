/*
 * Keeps two frames: writers append text to a pending one, and a flush copies it over the flushed
 * one and paints that inside the box, so the event loop can repaint the same text after a resize.
 * One mutex guards both frames, the closed flag and the drawing. A process-wide atomic flag admits
 * a single screen; it is claimed before the terminal is initialised and given back when that fails
 * or the screen closes. Leaving the event loop only marks the screen closed, and the terminal
 * stays taken over until Close or the destructor runs.
 */
#include "cui/screen.h"

#include <termbox.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "log/logger.h"

namespace moxel::cui {

namespace {

// Set while a screen is open: the terminal library drives one terminal per process.
std::atomic<bool> screen_open{false};

Error InitError(int code) {
  switch (code) {
    case TB_EUNSUPPORTED_TERMINAL:
      return Error::Msg("terminal: unsupported terminal");
    case TB_EFAILED_TO_OPEN_TTY:
      return Error::Msg("terminal: failed to open the terminal");
    case TB_EPIPE_TRAP_ERROR:
      return Error::Msg("terminal: failed to watch for resizes");
    default:
      return Error::New("terminal: initialisation failed (%d)", code);
  }
}

// Cells outside the buffer are skipped.
void SetCell(int x, int y, char32_t ch) {
  if (x < 0 || y < 0 || x >= tb_width() || y >= tb_height()) return;
  tb_change_cell(x, y, static_cast<uint32_t>(ch), TB_DEFAULT, TB_DEFAULT);
}

// Decodes one UTF-8 character at s[i], advancing i; malformed bytes become U+FFFD.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length, and 0 marks a stray continuation or invalid byte. For
  // E2 94 8C the length is 3, the mask 0x0F leaves 2, and the two following bytes add six bits
  // each: 0x2, 0x94, 0x250C.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    // Only one byte is consumed on an error, so the bytes after it are decoded afresh and the
    // caller's loop still advances.
    ++i;
    return U'\uFFFD';
  }
  char32_t r = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return r;
}

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

Result<std::unique_ptr<Screen>> NewScreen() {
  bool expected = false;
  // Test and claim are one atomic step, so two threads cannot both go on to initialise the
  // terminal.
  if (!screen_open.compare_exchange_strong(expected, true)) {
    return Fail(Error::Msg("only one screen allowed at a time"));
  }
  // The terminal library looks for terminal descriptions only where these variables say, or in
  // /usr/share/terminfo; Debian keeps the common ones (tmux-256color among them) in /lib/terminfo.
  if (std::getenv("TERMINFO") == nullptr && std::getenv("TERMINFO_DIRS") == nullptr) {
    ::setenv("TERMINFO_DIRS", "/etc/terminfo:/lib/terminfo:/usr/share/terminfo", 0);
  }
  // Taken before the terminal switches to the screen: an entry written in between would land on
  // the screen and vanish with it.
  auto hold = std::make_unique<log::TerminalHold>();
  int rc = tb_init();
  if (rc < 0) {
    screen_open.store(false);
    return Fail(InitError(rc));
  }
  tb_select_input_mode(TB_INPUT_ESC);
  tb_set_cursor(TB_HIDE_CURSOR, TB_HIDE_CURSOR);
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<Screen> s(new Screen());
  s->terminal_open_ = true;
  s->log_hold_ = std::move(hold);
  s->flushed_.size = Point{tb_width(), tb_height()};
  s->pending_.size = s->flushed_.size;
  return s;
}

Screen::~Screen() { Close(); }

size_t Screen::Write(std::string_view text) {
  std::lock_guard lock(blitting_);
  pending_.content.append(text);
  return text.size();
}

std::pair<int, int> Screen::Size() {
  std::lock_guard lock(blitting_);
  return {std::max(0, pending_.size.X - 4), std::max(0, pending_.size.Y - 4)};
}

Error Screen::Flush() {
  std::lock_guard lock(blitting_);
  Error err;
  if (closed_) {
    err = ErrCanceled.Msg("");
  } else {
    flushed_.content = pending_.content;
    err = blit();
  }
  // A frame begun now takes the last flushed size, so Size reports a resize only after the next
  // Flush.
  pending_.content.clear();
  pending_.size = flushed_.size;
  return err;
}

Error Screen::blit() {
  const int w = flushed_.size.X, h = flushed_.size.Y;
  tb_set_clear_attributes(TB_DEFAULT, TB_DEFAULT);
  tb_clear();
  drawRect(Rect{{0, 0}, {w, h}}, lightStyle);
  std::string_view content = flushed_.content;
  int row = 2;
  while (!content.empty() && row <= h - 4) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Without a newline the rest is the last line, and emptying content ends the loop.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
    int col = 2;
    for (size_t i = 0; i < line.size() && col <= w - 4; ++col) SetCell(col, row, NextRune(line, i));
    ++row;
  }
  tb_present();
  return {};
}

void Screen::drawRect(Rect r, const rectStyle& style) {
  // Max is exclusive, so an 80 by 24 box has its far corner at 79, 23.
  const int x0 = r.Min.X, y0 = r.Min.Y, x1 = r.Max.X - 1, y1 = r.Max.Y - 1;
  SetCell(x0, y0, style[0][0]);
  SetCell(x1, y0, style[0][2]);
  SetCell(x1, y1, style[2][2]);
  SetCell(x0, y1, style[2][0]);
  for (int x = x0 + 1; x < x1; ++x) {
    SetCell(x, y0, style[0][1]);
    SetCell(x, y1, style[2][1]);
  }
  for (int y = y0 + 1; y < y1; ++y) {
    SetCell(x0, y, style[1][0]);
    SetCell(x1, y, style[1][2]);
  }
}

Error Screen::Run(const Context& stop) {
  Error result;
  for (;;) {
    {
      // Held just for this check: other threads can flush during the wait below.
      std::lock_guard lock(blitting_);
      if (closed_) break;
    }
    if (stop.Done()) break;
    tb_event ev{};
    // A short wait, so that a done stop context is noticed soon.
    int type = tb_peek_event(&ev, 100);
    if (type < 0) {
      result = Error::Msg("terminal: reading input failed");
      break;
    }
    if (type == TB_EVENT_KEY) {
      if (ev.key == TB_KEY_CTRL_C || ev.key == TB_KEY_ESC) break;
    } else if (type == TB_EVENT_RESIZE) {
      std::lock_guard lock(blitting_);
      flushed_.size = Point{ev.w, ev.h};
      if (Error err = blit()) {
        result = err;
        break;
      }
    }
  }
  std::lock_guard lock(blitting_);
  closed_ = true;
  return result;
}

Error Screen::Close() {
  std::lock_guard lock(blitting_);
  closed_ = true;
  // Makes a second Close, or the destructor after Close, harmless. The terminal is restored before
  // the log hold is released, so that held entries do not land on the vanishing screen; the slot
  // is freed last.
  if (terminal_open_) {
    terminal_open_ = false;
    tb_shutdown();
    log_hold_.reset();
    screen_open.store(false);
  }
  return {};
}

}  // namespace moxel::cui
