// A model header that reaches up into the generic layer: the layer check must
// refuse this tree.
#pragma once

#include "generic/Adapter.h"
