// Runs a test body on each of the JSON reader's kernel paths: the AVX2
// kernels (where this processor has them) and the baseline ones, so that a
// byte table checks both on one machine.
#pragma once

#include <gtest/gtest.h>

#include "json/internal/simd.hpp"

namespace krovel::test {

template <class Body>
void on_each_kernel_path(Body&& body) {
    for (const bool avx2 : {true, false}) {
        json::detail::allow_avx2_kernels(avx2);
        SCOPED_TRACE(avx2 ? "AVX2 kernels where available" : "baseline kernels");
        body();
    }
    json::detail::allow_avx2_kernels(true);
}

}  // namespace krovel::test
