#pragma once

// Child processes, for tests that check nothing was left behind.
#include "../support/sys_portable.h"

namespace polanvik {

using testsys::childrenOf;

}  // namespace polanvik
