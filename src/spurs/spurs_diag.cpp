// The SPURS state dump of the walker's resync hook.
#include <cstdio>

#include "spurs/spurs.h"

void cellSpurs_diag_dump(const char* reason, u32 get, u32 put) {
  // No SPURS instance exists before the SPURS runtime is built, so there is none to list.
  std::fprintf(stderr, "[cellSpurs] diag (%s get=0x%08X put=0x%08X) no live SPURS instances\n", reason ? reason : "?",
               get, put);
  std::fflush(stderr);
}
