#include "apps/quenda/cmgr/call.h"
