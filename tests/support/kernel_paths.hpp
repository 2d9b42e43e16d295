// Runs a test body on each processor kernel path this machine has (AVX2,
// SSSE3, the baseline), widest first, so that one byte table checks every
// kernel of the JSON reader and of the UTF-8 check against the same answers.
#pragma once

#include <gtest/gtest.h>

#include "cpu/kernels.hpp"

namespace krovel::testing {

template <class Body>
void on_each_kernel_path(Body&& body) {
    const struct {
        cpu::Level level;
        const char* name;
    } paths[] = {
        {cpu::Level::Avx2, "AVX2 kernels"},
        {cpu::Level::Ssse3, "SSSE3 kernels"},
        {cpu::Level::Baseline, "baseline kernels"},
    };
    for (const auto& path : paths) {
        cpu::cap_level(path.level);
        if (cpu::level() != path.level) continue;  // this processor lacks it
        SCOPED_TRACE(path.name);
        body();
    }
    cpu::cap_level(cpu::kWidest);
}

}  // namespace krovel::testing
