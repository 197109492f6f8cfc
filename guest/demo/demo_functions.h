// The demo title's translated PPU functions, named for their guest addresses
// (demo_layout.json's fn_* symbols).
#pragma once
#include "guest_program.h"

void func_00010000(ppu_context* ctx);  // _start: the entry OPD's code; runs main, exits with its result
void func_00010100(ppu_context* ctx);  // main(argc, argv, envp): runs the steps, 0 when all succeeded
void func_00010200(ppu_context* ctx);  // the computed-call target of step hello
void func_00010300(ppu_context* ctx);  // worker k of step threads: waits, sends one event, exits with k squared
void func_00010400(ppu_context* ctx);  // the message dialog's callback (result, userdata) of step dialog
void func_00010500(ppu_context* ctx);  // the system-utility callback (status, param, userdata) of step frames
void func_00010600(ppu_context* ctx);  // the save-data status callback (result, get, set) of step save
void func_00010700(ppu_context* ctx);  // the save-data file callback (result, get, set) of step save
void func_00010800(ppu_context* ctx);  // the GCM vblank handler (vblank count) of step frames: counts its calls
void func_00010900(ppu_context* ctx);  // the GCM flip handler of step frames: counts its calls
void func_00010A00(ppu_context* ctx);  // the keyboard's system-utility callback (status, param, userdata) of step osk
void func_00010C00(ppu_context* ctx);  // worker k of step locks: the counters under three locks, then the token ring
void func_00010D00(ppu_context* ctx);  // thread k of step locks: queues on the held lightweight mutex, notes its letter
void func_00010E00(ppu_context* ctx);  // fiber k of step fibers: notes k (F2 yields between two notes; F1 exits with 7)
void func_00010B00(ppu_context* ctx);  // the network terms' callback (status, error, accepted, argument) of step net
void func_00011A00(ppu_context* ctx);  // the media player's callback (log address, event, x, y) of step media
void func_00011200(ppu_context* ctx);  // the audio decoder's callback (handle, message, data, argument) of step media
void func_00011400(ppu_context* ctx);  // step memdiag: runs its program from r3, r4 guest frames deeper first
void func_00011800(ppu_context* ctx);  // the matching context callback of step room: notes its arguments
void func_00011820(ppu_context* ctx);  // the matching request callback of step room
void func_00011840(ppu_context* ctx);  // the matching room event callback of step room
void func_00011860(ppu_context* ctx);  // the matching room message callback of step room
void func_00011880(ppu_context* ctx);  // the matching signaling callback of step room
void func_00011900(ppu_context* ctx);  // the trophy status callback (context, status, -, -, argument) of step trophy
