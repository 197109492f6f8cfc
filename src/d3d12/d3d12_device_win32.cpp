// The device of the Windows build.
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"

const d3d12_device_ops* d3d12_platform_device() {
  d3d12_standin_install({});
  return g_d3d12_device;
}
