// vboard: the LED light's firmware from reset on the virtual board, live in the terminal or
// headless for scripts and tests.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/session.h"
#include "machine/board.h"

int main(int argc, char **argv) {
  using namespace vboard::cli;
  std::string error;
  auto opts = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!opts) {
    return fail(error, 2);
  }
  if (opts->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  catch_stop_signals();
  try {
    vboard::Board board;
    return Session(board, *opts).run();
  } catch (const std::exception &e) {
    return fail(e.what(), 1);
  }
}
