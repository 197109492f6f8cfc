// hle_script: drives the firmware and kernel calls from a text script, as a game does.
// The script is read whole and checked before its first line runs; it then runs as the
// game's entry function on the primary guest thread of a runtime started as start-up
// starts it (without a game). Each line is one kind of the table in script_kinds.cpp:
// a name, an operand rule and an action; results go to standard output as whole lines.
#pragma once
#include "host/host.h"

#include <cstddef>
#include <string>
#include <vector>

#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr int SCRIPT_CALL_ARGS = 8;               // r3..r10; a ninth integer argument is a bad line
inline constexpr int SCRIPT_FPR_MAX = 13;                // f1..f13, the floating-point argument registers
inline constexpr int SCRIPT_OPERANDS = 4;                // operand slots of one kind's rule
inline constexpr int SCRIPT_VALUES = 2 + SCRIPT_CALL_ARGS;  // numbers one line holds (NUM or OPD, then arguments)
inline constexpr u64 SCRIPT_DUMP_MAX = 16u << 20;        // a longer dump is a bad line (it prints twice its length)
inline constexpr u64 SCRIPT_GUEST_SPACE = 0x100000000ull;  // ranges may not pass 4 GiB
inline constexpr u32 SCRIPT_OPD_BYTES = 8;               // a func's OPD: code word, TOC word
inline constexpr u32 SCRIPT_FUNCS_MAX = 4096;            // distinct func addresses; one more is a bad line
inline constexpr std::size_t SCRIPT_LINE_SHOWN = 200;    // characters of a bad line quoted in its report
inline constexpr u32 SCRIPT_ERROR_REPORTS = 20;          // bad lines reported; the rest are counted in one line
inline constexpr std::size_t SCRIPT_THREAD_STACK = 64u << 20;  // the script thread's host stack: deep firmware paths
inline constexpr u32 SCRIPT_FRAME_BYTES = 256;           // the entry function's own guest stack frame
// Code addresses of hle_script's own (no game is loaded, so nothing else lives there):
// the entry function, then one per func address, SCRIPT_FUNC_CODE_STRIDE apart.
inline constexpr u32 SCRIPT_ENTRY_CODE = 0x7E000000;
inline constexpr u32 SCRIPT_FUNC_CODE_BASE = 0x7E000100;
inline constexpr u32 SCRIPT_FUNC_CODE_STRIDE = 16;
// Guest address of the entry function's OPD (just below the runtime's own allocations).
inline constexpr u32 SCRIPT_ENTRY_OPD = 0x0F7FFF00;

// Exit codes.
inline constexpr int SCRIPT_EXIT_OK = 0;        // the script ran to its end
inline constexpr int SCRIPT_EXIT_FATAL = 1;     // the runtime could not start (guest space, entry refused)
inline constexpr int SCRIPT_EXIT_BAD = 2;       // a bad script or an unreadable script file; nothing ran

// ---- Lines ----------------------------------------------------------------------------
struct script_fpr {
  u8 n;       // 1..13
  double value;
};

struct script_kind;

// One checked line: its kind and its operands, already parsed and range-checked.
struct script_line {
  u32 number = 0;                  // line number in the script, from 1
  const script_kind* kind = nullptr;
  u64 v[SCRIPT_VALUES] = {};       // the numbers, in operand order (arguments last)
  u32 count = 0;                   // numbers held in v
  u32 args = 0;                    // of which integer arguments (the last `args` of v)
  std::vector<script_fpr> fprs;    // fN=X of a call, in line order
  std::string text;                // NAME, TEXT, or the bytes of HEX
  bool has_optional = false;       // an optional operand was given
};

// What one operand slot of a kind takes.
enum script_operand : u8 {
  SCRIPT_OP_NONE = 0,
  SCRIPT_OP_ADDR,      // a guest address: 0..0xFFFFFFFF, no sign
  SCRIPT_OP_VALUE,     // a value of the kind's width; a leading '-' is two's complement in it
  SCRIPT_OP_NUM,       // an unsigned number of the kind's width (a system-call number, MS)
  SCRIPT_OP_LEN,       // a dump length: at most SCRIPT_DUMP_MAX, no sign
  SCRIPT_OP_HEX,       // an even number of hex digits: bytes, kept in `text`
  SCRIPT_OP_TEXT,      // the rest of the line after one separator, kept in `text`
  SCRIPT_OP_NAME,      // one token, kept in `text`
  SCRIPT_OP_ARGS,      // up to 8 integer arguments (64-bit values)
  SCRIPT_OP_ARGS_FP,   // the same, and fN=X floating-point arguments
  SCRIPT_OP_OPT_VALUE, // an optional value of the kind's width (has_optional tells)
};

// One line kind: its name, its operand rule and its action. A kind is one row of
// k_script_kinds (script_kinds.cpp) and one action function.
struct script_kind {
  const char* name;
  script_operand operands[SCRIPT_OPERANDS];  // in line order; SCRIPT_OP_NONE ends the rule
  u32 width;       // bits of VALUE, OPT_VALUE and NUM operands (8..64)
  u32 span;        // bytes from the first ADDR that must lie below 4 GiB beyond the data
                   // operand's own length (HEX bytes, TEXT bytes plus NUL, LEN), e.g. 8 for func
  bool spans_data; // the range check includes the data operand's length
  // Runs the line on the script's context (the primary thread's).
  void (*run)(const script_line& line, ppu_context* ctx);
};

// The kinds, one table; the kind named `name`, null when none.
const script_kind* script_kind_find(const std::string& name);
std::size_t script_kind_count();
const script_kind& script_kind_at(std::size_t i);

// ---- Reading and checking --------------------------------------------------------------
struct script_error {
  u32 line;
  std::string reason;
  std::string text;  // the line, cut to SCRIPT_LINE_SHOWN characters
};

// Splits text into lines (LF, with CR LF accepted), skips blank lines and lines whose
// first non-blank character is '#', and checks every other line. All lines are kept
// in `out` when there is no error; every bad line is listed in `errors`.
bool script_parse(const std::string& text, std::vector<script_line>* out, std::vector<script_error>* errors);
// One line (without its line end); false and *reason on a bad line.
bool script_parse_line(const std::string& line, u32 number, script_line* out, std::string* reason);
// Number rule: decimal or 0x-hexadecimal; with `allow_negative`, a leading '-' gives the
// two's complement in `width` bits. False and *reason when it does not parse or fit.
bool script_parse_number(const std::string& token, bool allow_negative, u32 width, u64* out, std::string* reason);
// Prints the errors as "hle_script: line N: <reason>: <line>" lines to standard error.
void script_report_errors(const std::vector<script_error>& errors);

// ---- Running --------------------------------------------------------------------------
// Runs the lines in order on ctx (the script's context) on the calling host thread,
// which becomes the script's thread for `func` callbacks.
void script_run_lines(const std::vector<script_line>& lines, ppu_context* ctx);
// Where result lines go: one call per whole line, `text` without its line end. Default:
// standard output (one write per line, so lines of several threads never mix). Tests
// replace it.
extern void (*g_script_emit)(const std::string& line);
void script_emit_stdout(const std::string& line);

// `func`: the OPD at opd_addr names a function of hle_script's own that prints its
// callback line and returns ret. False when SCRIPT_FUNCS_MAX addresses are in use.
bool script_func_define(u32 opd_addr, u64 ret);
// `backend`: registers the recording back end of the RSX method state (one result line
// per slot call, "backend <slot> ..."), replacing the renderer's table.
void script_backend_register();
// The host thread that runs the script (`thread=script` in callback lines).
void script_set_thread();
bool script_on_script_thread();

// ---- Start ------------------------------------------------------------------------------
// Starts the runtime as start-up does, without a game, and runs the lines as the entry
// function of the primary thread, all on one host thread with a SCRIPT_THREAD_STACK
// stack. Returns the exit code (the game's own exit call ends the process itself).
int script_start(const std::vector<script_line>& lines);

// Platform pair: standard input and output in binary mode (no CR LF translation and no
// end-of-file byte on Windows; nothing to do elsewhere).
void script_binary_stdio();
