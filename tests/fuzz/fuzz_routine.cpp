// libFuzzer target for the shipped library.
//
// From the input it takes the six counts (zero and negative ones included),
// K and M, and every value, drawn from NaN, +-Inf, huge, subnormal, -0 and
// ordinary numbers. Every input array, and the flow pair, ends at the last
// byte of a read-only page followed by an inaccessible page; every output has
// guard elements after it. Each written element must equal the scalar
// evaluation of the formulas, bit for bit, and no guard may change; anything
// else aborts.
//
// Built with clang's -fsanitize=fuzzer and linked with the library code
// compiled by clang with coverage instrumentation (sdpminf_fuzz_core), so the
// fuzzer is guided by the branches inside the kernel too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "../unit/problem.h"

using namespace sdpminf_test;

namespace {

// Reads the input front to back; past its end every byte is zero.
struct reader {
    const std::uint8_t *p;
    std::size_t n;
    std::uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    std::uint64_t word()
    {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w |= std::uint64_t{byte()} << (8 * i);
        return w;
    }
    int count() { return static_cast<int>(byte() % 12) - 2; } // -2 .. 9
    double value()
    {
        const std::uint8_t kind = byte();
        const double sign = (kind & 0x80) ? -1.0 : 1.0;
        switch (kind & 7) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return sign * std::numeric_limits<double>::infinity();
        case 2: return sign * 1.0e300 * (1 + byte());
        case 3: return sign * 4.9406564584124654e-324 * (1 + byte());
        case 4: return -0.0;
        case 5: return from_bits(word());                        // any bit pattern
        default: return sign * (byte() + byte() / 256.0) / 16.0; // ordinary, 0 .. 16
        }
    }
};

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_routine: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reader in{data, size};
    problem p;
    p.mc = in.count(), p.nc = in.count(), p.mp = in.count(), p.np = in.count();
    p.md = in.count(), p.nd = in.count();
    p.flow[0] = in.value(), p.flow[1] = in.value();
    p.resize();
    for (const auto member : k_input_members)
        for (double &x : p.*member)
            x = in.value();

    const fenced_inputs fenced_in(p, true);
    outputs o(p);
    double *out[SDPMINF_OUTPUTS];
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        out[k] = o[k].data();
    const sdpminf_slots s = fenced_in.slots(p, out);
    sdpminf_call(sdpminf_unsteady_subsonic, &s);

    // The reference leaves the sentinel in the guards, so one comparison
    // checks the values and that no guard changed.
    const std::string differences = bit_differences(o, p.reference());
    check(differences.empty(), differences.c_str());
    return 0;
}
