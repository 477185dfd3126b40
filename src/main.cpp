#include "logger.h"

int main() {
  fam::Logger logger;
  logger.log("not yet");
  return 1;
}
