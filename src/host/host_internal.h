// Helpers the platform pairs share; not part of the platform layer's interface.
#pragma once

// True for an environment variable name the hosts can hold: not empty, no '='.
bool host_env_name_valid(const char* name);

// Linux: wakes every thread inside host_wait_sema_or_event so that it looks at its
// semaphore and event again. Called after an event is set or a semaphore released.
void host_either_notify();

// Linux: the write trap's side of the one fault-signal entry. True when the fault at
// `addr` lies in the trapped page and was taken (the signal context `ucontext` then
// carries the trap flag).
bool host_write_trap_offer(void* addr, void* ucontext);
// Linux: puts the fault-signal entry in front of SIGSEGV and SIGBUS (once).
void host_fault_signals_take();
