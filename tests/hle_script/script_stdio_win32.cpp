// Standard streams of hle_script on Windows: binary, so that a script's CR LF reaches
// the reader as it stands (and a 0x1A byte does not end it), and result lines end in
// LF as on other hosts.
#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include "hle_script.h"

void script_binary_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}
