#include "lib/startup.hpp"

int main() {
  app_lib::run();
  // run() comes back only after a fatal start: report the failure.
  return 1;
}
