// Standard streams of hle_script on POSIX hosts: already binary.
#include "hle_script.h"

void script_binary_stdio() {}
