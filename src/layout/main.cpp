// halvorn-layout: lays documents out on the receipt roll for the printer's filter.
#include "layout/layout.h"

int main(int argc, char* argv[]) {
  return RunLayout(argc, argv);
}
