// STUB: replaced by the owner of the test harness.
#include "harness.h"
