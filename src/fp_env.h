// The floating-point environment a call computes in.
//
// Every result is defined for IEEE round-to-nearest with subnormals kept, and
// the cos/sin reduction relies on it. A host may have left anything in the
// control register: another rounding mode, flush-to-zero or
// denormals-are-zero (some compilers set both in main), or exceptions
// unmasked (gfortran -ffpe-trap). A call therefore saves the caller's
// control and status, computes with round to nearest, no flushing and every
// exception masked, and puts the caller's word back exactly on return,
// flags included, so nothing raised inside the call is visible afterwards.
//
// Only the SSE control/status register matters on x86-64: the library does
// no x87 arithmetic. On ARM64 the same is done with FPCR and FPSR. Elsewhere
// <fenv.h> does it.
#ifndef SDPMINF_FP_ENV_H
#define SDPMINF_FP_ENV_H

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define SDPMINF_FP_ENV_MXCSR 1
#elif defined(__aarch64__)
#define SDPMINF_FP_ENV_FPCR 1
#else
#include <cfenv>
#endif

namespace sdpminf {

#if defined(SDPMINF_FP_ENV_MXCSR)

// MXCSR: all six exceptions masked (bits 7-12), round to nearest (bits
// 13-14 clear), no flush-to-zero (bit 15) or denormals-are-zero (bit 6),
// no flag raised (bits 0-5).
inline constexpr std::uint32_t call_mxcsr = 0x1f80;

class fp_env_scope {
  public:
    fp_env_scope() noexcept
    {
        __asm__ volatile("stmxcsr %0" : "=m"(saved_) : : "memory");
        const std::uint32_t ours = call_mxcsr;
        __asm__ volatile("ldmxcsr %0" : : "m"(ours) : "memory");
    }
    ~fp_env_scope() { __asm__ volatile("ldmxcsr %0" : : "m"(saved_) : "memory"); }
    fp_env_scope(const fp_env_scope &) = delete;
    fp_env_scope &operator=(const fp_env_scope &) = delete;

  private:
    std::uint32_t saved_;
};

#elif defined(SDPMINF_FP_ENV_FPCR)

// FPCR 0: round to nearest, no flush-to-zero, no default-NaN mode, no trap
// enabled. FPSR 0: no flag raised.
class fp_env_scope {
  public:
    fp_env_scope() noexcept
    {
        __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr_) : : "memory");
        __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr_) : : "memory");
        __asm__ volatile("msr fpcr, %0" : : "r"(std::uint64_t{0}) : "memory");
        __asm__ volatile("msr fpsr, %0" : : "r"(std::uint64_t{0}) : "memory");
    }
    ~fp_env_scope()
    {
        __asm__ volatile("msr fpsr, %0" : : "r"(fpsr_) : "memory");
        __asm__ volatile("msr fpcr, %0" : : "r"(fpcr_) : "memory");
    }
    fp_env_scope(const fp_env_scope &) = delete;
    fp_env_scope &operator=(const fp_env_scope &) = delete;

  private:
    std::uint64_t fpcr_, fpsr_;
};

#else

class fp_env_scope {
  public:
    // feholdexcept saves the environment, clears the flags and masks every
    // exception; the default environment rounds to nearest.
    fp_env_scope() noexcept
    {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~fp_env_scope() { std::fesetenv(&saved_); }
    fp_env_scope(const fp_env_scope &) = delete;
    fp_env_scope &operator=(const fp_env_scope &) = delete;

  private:
    std::fenv_t saved_;
};

#endif

} // namespace sdpminf

#endif
