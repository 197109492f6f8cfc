// The platform's HLSL compiler behind the shader cache's seam (Windows tests only).
#pragma once
#include "shaders/rsx_shader_cache.h"

const rsx_shader_compiler* real_shader_compiler();
