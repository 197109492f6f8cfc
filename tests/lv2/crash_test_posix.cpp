// The kernel tests' crash setting on Linux: nothing to change, a crash ends the child.
#include "lv2_test_util.h"

void lv2_test_quiet_crash() {}
