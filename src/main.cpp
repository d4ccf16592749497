#include "lib/startup.hpp"

int main() {
  app_lib::run();
  return 0;
}
