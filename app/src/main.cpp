// tarn: the application as it ships.
#include "lib.h"

int main() {
  tarn_lib::run();
  return 0;
}
