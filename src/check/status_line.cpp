/*
 * Keeps one progress line on standard error; the caller holds its state, which start_status_line
 * sets up, draw updates and erase clears.
 */
#include "check/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

status_line start_status_line(bool wanted) {
  status_line line;
  line.shown = wanted && isatty(STDERR_FILENO) != 0;
  winsize size{};
  // A reported width of 0 or 1 leaves the default of 80, so draw's columns - 1 stays at least 1.
  if (line.shown && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    line.columns = size.ws_col;
  return line;
}

void draw(status_line& line, const std::string& text) {
  if (!line.shown) return;
  const auto now = std::chrono::steady_clock::now();
  if (line.drawn && now - line.last < std::chrono::milliseconds(100)) return;
  line.last = now;
  std::string shown = text;
  // Cut where no UTF-8 character is split.
  if (shown.size() >= line.columns) {
    // At 80 columns, 79 bytes are kept at most; a cut landing on a continuation byte backs up to
    // the lead byte, dropping that whole character.
    std::size_t cut = line.columns - 1;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  std::fprintf(stderr, "\r\033[K%s", shown.c_str());
  std::fflush(stderr);
  line.drawn = true;
}

void erase(status_line& line) {
  if (!line.drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  line.drawn = false;
}
