// One visitor from several lambdas, for std::visit over the event and action variants.
#pragma once

namespace ostrany {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace ostrany
