// The stick conversion of the pad's poll.
#include <cmath>

#include "sysutil/pad_buttons.h"

// XInput's dead zone is 7849 on either side; the rest of the range maps onto 127 steps.
i32 pad_stick_offset(i16 v) {
  if (v > -7850 && v < 7850) return 0;
  const float shifted = v >= 7850 ? static_cast<float>(v - 7849) : static_cast<float>(v + 7849);
  return static_cast<i32>(std::trunc(127.0f * shifted / 24918.0f));
}
