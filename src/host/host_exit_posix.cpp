// Ending the process at once (Linux).
#include <unistd.h>

#include "host/host.h"

void host_exit_now(int code) { _exit(code); }
