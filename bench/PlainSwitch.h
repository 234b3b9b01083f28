// The baseline of the mutator benchmarks: a switch that is a plain struct.
//
// managedIs is defined in its own file so that the out-of-line case pays for a
// real call, as a call into the module does; the inline case is the bare
// compare-and-store.
#pragma once

namespace benchplain {

struct PlainSwitch {
    bool managed = false;

    void managedInlineIs(bool v) noexcept {
        if (managed != v)
            managed = v;
    }
    void managedIs(bool v) noexcept;
};

}  // namespace benchplain
