// A registration file that uses its sibling, replication: refused as well.
#include "replication/Agents.h"
