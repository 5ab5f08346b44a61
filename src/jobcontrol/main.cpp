// Process entry of the brontel and dorvane filters.
#include "jobcontrol/jobcontrol.h"

#if FILTER_CLEARS_TIMEOUT
#define FILTER_NAME "brontel"
#else
#define FILTER_NAME "dorvane"
#endif

// Identification that `strings` and `what` find in the binary.
[[gnu::used]] static const char kIdentification[] =
    "@(#)PROGRAM:" FILTER_NAME "  PROJECT:Halvorn-" HALVORN_VERSION "\n";

int main(int argc, char* argv[]) {
  return RunJob(argc, argv, FILTER_CLEARS_TIMEOUT != 0);
}
