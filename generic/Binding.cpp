// The collection bindings are templates: this unit builds the header on its own.
#include "generic/Binding.h"
