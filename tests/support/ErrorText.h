// The text of the error of the runtime (or of the exception class E) that f
// raises, or "<no error>": for tests that compare error texts.
#pragma once

#include <string>

#include "runtime/Exception.h"

namespace testing_support {

template <class E = Zel::Exception, class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (E const& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace testing_support
