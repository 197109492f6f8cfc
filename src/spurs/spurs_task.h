// SPURS tasks as the SPU side and the other SPURS objects meet them: the task signal
// (the task's SIGNALLED bit in its taskset, then a wake of every waiting task) and the
// wait for it that a task's WAIT_SIGNAL system call makes. Event flags, SPURS queues and
// SendSignal signal tasks through spurs_task_signal.
#pragma once
#include "guest_types.h"

// Sets the task's SIGNALLED bit (taskset + 0x40, bit 0x80000000 >> (task & 31) of word
// (task >> 5) & 3) under the lock-line lock with the line notified, and wakes every
// waiting task. A null taskset or a task above 127 does nothing.
void spurs_task_signal(u32 taskset, u32 task);
// Blocks the calling task thread until the task's SIGNALLED bit is set, then clears it
// (a bit set before the call returns at once). A null taskset or a task above 127
// returns at once.
void spurs_task_wait_signal(u32 taskset, u32 task);
// Wakes every task thread waiting for a signal, so that each re-checks its bit.
void spurs_task_wait_wake_all();
