// Interactive mode without a desktop: every dialog answers as if it was cancelled.
#include "boot/boot.h"

static boot_answer no_answer(const char*, const char*) { return BOOT_ANSWER_CANCEL; }
static void no_error_box(const char*, const char*) {}
static bool no_folder(const char*, char*) { return false; }

bool boot_open_file_dialog(const char*, const char*, char* out) {
  out[0] = '\0';
  return false;
}

boot_dialog_ops boot_platform_dialogs() { return {no_answer, no_error_box, boot_open_file_dialog, no_folder}; }
