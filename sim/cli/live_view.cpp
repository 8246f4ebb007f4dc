/*
 * Draws the board's state and the console's text on the terminal's alternate screen, and turns
 * keys into calls on the holder's rig. The constructor saves the terminal's settings in a global
 * that the signal path shares, then switches to raw mode; restore and
 * restore_terminal_after_signal each undo this. poll reads the keys and handle sorts them into
 * quitting, buttons and typed text. The console methods keep the lines of the pane, and render
 * redraws the screen from them and a snapshot.
 */
#include "cli/live_view.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace vboard::cli {

namespace {

constexpr size_t kKeptLines = 200;

// The terminal as found, for restoring it (also from a signal handler).
struct termios g_saved;
// Nonzero only while g_saved holds settings still to be put back, so neither way of restoring
// applies settings that were not read.
volatile sig_atomic_t g_saved_valid = 0;

const char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J"; // alternate screen, cursor off
const char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";       // attributes off, cursor on, main screen

// Plain write, because the signal path uses this and stdio may not be called there. A short write
// goes on with the rest; an error drops it.
void write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w <= 0) {
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

// Two full blocks in the colour, appended to `out`.
void swatch(std::string &out, uint8_t r, uint8_t g, uint8_t b) {
  // The longest text, with three 3-digit colours and two 3-byte blocks, is 29 bytes and the
  // terminating zero.
  char buf[48];
  std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um\u2588\u2588\x1b[0m", r, g, b);
  out += buf;
}

int terminal_rows() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
    return ws.ws_row;
  }
  // Used when stdout is no terminal or reports a height of 0.
  return 24;
}

} // namespace

void restore_terminal_after_signal() {
  if (g_saved_valid) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    write_all(kLeave, sizeof kLeave - 1);
    g_saved_valid = 0;
  }
}

LiveView::LiveView(RigHolder &holder) : holder_(holder) {
  if (tcgetattr(STDIN_FILENO, &g_saved) == 0) {
    g_saved_valid = 1;
    struct termios raw = g_saved;
    // Keys one by one, no echo, Ctrl-C and Ctrl-S as bytes, Enter as a carriage return; output
    // processing stays on.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | ISTRIP);
    // With both at 0 a read returns at once instead of waiting for a key; the waiting is done by
    // poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // Sent even when stdin is no terminal and no settings were saved; restore then only leaves the
  // alternate screen.
  write_all(kEnter, sizeof kEnter - 1);
  active_ = true;
}

LiveView::~LiveView() { restore(); }

void LiveView::restore() {
  if (!active_) {
    return;
  }
  active_ = false;
  if (g_saved_valid) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_saved_valid = 0;
  }
  write_all(kLeave, sizeof kLeave - 1);
}

void LiveView::console_byte(uint8_t c) {
  if (c == '\n') {
    lines_.push_back(line_);
    if (lines_.size() > kKeptLines) {
      lines_.pop_front();
    }
    line_.clear();
    column_ = 0;
  } else if (c == '\r') {
    // The text stays and is overwritten from the left: "abc", a carriage return and "X" show
    // "Xbc".
    column_ = 0;
  } else if (c == '\b') {
    if (column_ > 0) {
      // Only the cursor moves back; the character stays until another is written over it.
      --column_;
    }
  } else if (c >= 0x20 && c < 0x7F) {
    if (column_ < line_.size()) {
      line_[column_] = char(c);
    } else {
      line_.append(column_ - line_.size(), ' ');
      line_ += char(c);
    }
    ++column_;
  }
}

// Replays the history byte by byte, so that overwriting and the limit of kept lines work as they
// do for live output.
void LiveView::console_restart(const std::string &history) {
  lines_.clear();
  line_.clear();
  column_ = 0;
  for (char c : history) {
    console_byte(uint8_t(c));
  }
}

bool LiveView::poll(std::chrono::milliseconds wait) {
  struct pollfd p {
    STDIN_FILENO, POLLIN, 0
  };
  if (::poll(&p, 1, int(wait.count())) > 0 && (p.revents & POLLIN)) {
    char buf[256];
    // Called only once input is reported ready, so 0 bytes mean the end of input, not that no key
    // was pressed.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      // An escape sequence can be split between two reads: a kept ESC followed by "[D" is handled
      // as one left arrow.
      std::string bytes = pending_escape_;
      bytes.append(buf, size_t(n));
      handle(bytes);
    } else if (n == 0) {
      quit_ = true; // stdin closed
    }
  } else if (!pending_escape_.empty()) {
    // A lone escape key: the console takes it as the end of a line.
    std::string esc;
    // Emptied before typing, so the same escape is not sent again after the next wait.
    esc.swap(pending_escape_);
    holder_.rig().type(esc);
  }
  return !quit_;
}

void LiveView::handle(const std::string &bytes) {
  // `bytes` already starts with what was pending; whatever is still incomplete is stored again
  // below.
  pending_escape_.clear();
  std::string typed;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // ISIG is off, so Ctrl-C arrives here as byte 0x03 and raises no signal.
    if (c == 'q' || c == 0x03) {
      quit_ = true;
      interrupted_ = c == 0x03;
      return;
    }
    if (c != '\x1b') {
      typed += c;
      continue;
    }
    // Arrow keys: ESC [ A..D, with a modifier ESC [ 1 ; m A..D; also ESC O A..D.
    size_t j = i + 1;
    if (j == bytes.size()) {
      pending_escape_.assign(1, '\x1b');
      break;
    }
    if (bytes[j] != '[' && bytes[j] != 'O') {
      // Only the ESC is typed here; the byte after it gets its own turn in the loop.
      typed += c;
      continue;
    }
    size_t k = j + 1;
    while (k < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[k])) || bytes[k] == ';')) {
      ++k;
    }
    if (k == bytes.size()) {
      pending_escape_ = bytes.substr(i);
      break;
    }
    // For ESC [ D, k is j + 1: a plain arrow. For ESC [ 1 ; 2 D the scan passes "1;2", so k is j +
    // 4.
    bool shifted = k > j + 1; // a modifier (Shift, Alt, ...) was given
    if (!typed.empty()) {
      // Text before the arrow goes out first, which keeps the order in which the keys were
      // pressed.
      holder_.rig().type(typed);
      typed.clear();
    }
    switch (bytes[k]) {
    case 'D':
      shifted ? holder_.rig().toggle(Buttons::Button::kLeft) : holder_.rig().tap(Buttons::Button::kLeft);
      break;
    case 'C':
      shifted ? holder_.rig().toggle(Buttons::Button::kRight) : holder_.rig().tap(Buttons::Button::kRight);
      break;
    case 'B':
      holder_.rig().toggle(Buttons::Button::kLeft);
      break;
    case 'A':
      holder_.rig().toggle(Buttons::Button::kRight);
      break;
    default:
      break; // other function keys do nothing
    }
    // Skips to the sequence's last byte; the loop's own step then passes it.
    i = k;
  }
  if (!typed.empty()) {
    holder_.rig().type(typed);
  }
}

void LiveView::render(const Snapshot &s) {
  if (!active_) {
    return;
  }
  // The cursor goes home without clearing the screen. Each line erases its own tail, and the last
  // one everything below, so no old text is left.
  std::string out = "\x1b[H";
  // Output processing stays on, so a line feed also returns the cursor.
  auto line = [&out](const std::string &text) {
    out += text;
    out += "\x1b[K\n";
  };
  char buf[160];
  std::snprintf(buf, sizeof buf, " \x1b[1mvboard\x1b[0m  LED light on the virtual board     t = %.2f s",
                double(s.now) / double(kSecond));
  line(buf);
  line(s.places.empty() ? "" : " " + s.places);
  std::string strip = " strip      ";
  for (const Rgb &c : s.strip) {
    swatch(strip, c.r, c.g, c.b);
    strip += ' ';
  }
  line(strip);
  std::snprintf(buf, sizeof buf, "            %llu frames, %llu timing violations (%s)",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.violations),
                s.part.c_str());
  line(buf);
  std::string led = " board LED  ";
  swatch(led, s.board_led.r, s.board_led.g, s.board_led.b);
  line(led);
  std::string buttons = " buttons   ";
  for (int i = 0; i < 2; ++i) {
    buttons += i == 0 ? " left " : "   right ";
    buttons += s.pressed[i] ? "\x1b[7m down \x1b[0m" : " up   ";
    buttons += s.held[i] ? " (held)" : "       ";
  }
  line(buttons);
  std::string fault;
  if (!s.fault.empty()) {
    fault = " \x1b[31mfirmware stopped: ";
    fault += s.fault;
    fault += "\x1b[0m";
  } else if (!s.debugger.empty()) {
    fault = " \x1b[33m" + s.debugger + "\x1b[0m";
  }
  line(fault);
  line(" \x1b[2m--- console ------------------------------------------------------------\x1b[0m");

  int rows = terminal_rows();
  // Eight lines stand above the pane and two below it, and one row stays free: 24 rows give a pane
  // of 13.
  int pane = rows - 11;
  if (pane < 3) {
    pane = 3;
  }
  std::deque<std::string> shown(lines_);
  shown.push_back(line_);
  // The newest lines are shown, the unfinished one last: with 20 lines and a pane of 13, first is
  // 7.
  size_t first = shown.size() > size_t(pane) ? shown.size() - size_t(pane) : 0;
  for (int r = 0; r < pane; ++r) {
    size_t idx = first + size_t(r);
    std::string text;
    if (idx < shown.size()) {
      text = ' ';
      text += shown[idx];
    }
    line(text);
  }
  line(" \x1b[2m------------------------------------------------------------------------\x1b[0m");
  out +=
      " \x1b[2m\u2190/\u2192 press a button   \u2193/\u2191 hold left/right   q, Ctrl-C quit   other keys: "
      "console\x1b[0m\x1b[K\x1b[J";
  write_all(out.data(), out.size());
}

} // namespace vboard::cli
