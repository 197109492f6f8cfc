// Helpers the platform pairs share; not part of the platform layer's interface.
#pragma once

// True for an environment variable name the hosts can hold: not empty, no '='.
bool host_env_name_valid(const char* name);

// Linux: wakes every thread inside host_wait_sema_or_event so that it looks at its
// semaphore and event again. Called after an event is set or a semaphore released.
void host_either_notify();
