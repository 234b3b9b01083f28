/*
 * Sets a flag only when its value changes.
 */
#include "PlainSwitch.h"

namespace benchplain {

// Moved into the header, this could be inlined.
void PlainSwitch::managedIs(bool v) noexcept {
    if (managed != v)
        managed = v;
}

}  // namespace benchplain
