// Helpers the platform pairs share; not part of the platform layer's interface.
#pragma once

// True for an environment variable name the hosts can hold: not empty, no '='.
bool host_env_name_valid(const char* name);
