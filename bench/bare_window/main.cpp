// The bare window and nothing else: the reference of the start and memory figures.
#include "bare_window.h"

int main(int argc, char** argv) {
  if (!bare_window::init(argc, argv)) return 1;
  bare_window::run(argc > 1 ? argv[1] : "bare window");
  return 0;
}
