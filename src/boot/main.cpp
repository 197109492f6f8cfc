// Process entry of velmora: hands the guest program's tables to the runtime, wires the
// runtime's subsystems into start-up and runs it with the arguments in UTF-8.
#include "boot/boot.h"
#include "boot/boot_wiring.h"
#include "guest_program.h"
#include "host/host.h"
#include "ppu/console.h"

int main(int argc, char** argv) {
  char** args = host_utf8_argv(&argc, argv);
  ppu_guest_program_set(ppu_guest_function_table, ppu_guest_function_count);
  boot_wire_runtime();
  // Ends through the same exit as the game's own (files finished, streams flushed, no
  // library detach routines): a return from main would run the graphics driver's
  // detach while the render thread may be stopped inside it.
  stdio_exit_process(program_main(argc, args));
}
