// Process arguments on Linux: already UTF-8 bytes.
#include "host.h"

char** host_utf8_argv(int*, char** argv) { return argv; }
