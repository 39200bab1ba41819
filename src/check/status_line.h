// One line of progress on a terminal, on standard error: drawn over itself
// at most every tenth of a second, cut to the terminal's width (a wrapped
// line cannot be erased), and erased before anything else is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

struct status_line {
  bool shown = false;  // whether the run keeps one: standard error is a terminal
  bool drawn = false;  // whether one stands on the terminal now
  std::size_t columns = 80;
  std::chrono::steady_clock::time_point last{};
};

// A line for this run: shown when standard error is a terminal and `wanted`.
status_line start_status_line(bool wanted);

// Draws `text` unless a line was drawn less than a tenth of a second ago.
void draw(status_line& line, const std::string& text);

void erase(status_line& line);
