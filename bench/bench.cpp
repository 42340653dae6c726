// Benchmarks of one call, in ns per receiving-point/panel pair.
//
// Cases: "small", whose arrays fit in cache, and "wing", 1,600 receiving
// points against 1,600 source-and-doublet and 1,000 doublet-only panels.
// Rows: the straightforward loop with std::cos/std::sin (kept here only, as
// the baseline), the library through its dispatch, each compiled target, and
// the memory-traffic floor: a streaming copy of the bytes a call must move.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>

#include "dispatch.h"
#include "sdpminf_unsteadyso.h"

namespace {

struct bench_case {
    const char *name;
    int mc, nc, mp, np, md, nd;
};

const bench_case k_cases[] = {{"small", 12, 12, 12, 12, 6, 12}, {"wing", 40, 40, 40, 40, 25, 40}};

// Arrays on 64-byte boundaries, as large host allocations usually are.
template <class T> struct aligned_alloc64 {
    using value_type = T;
    aligned_alloc64() = default;
    template <class U> aligned_alloc64(const aligned_alloc64<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T *p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const aligned_alloc64 &) const { return true; }
};
using dvec = std::vector<double, aligned_alloc64<double>>;

struct problem {
    int mc, nc, mp, np, md, nd;
    std::int64_t nq, na, nb;
    dvec xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady;
    dvec src_re, src_im, dbl_re, dbl_im, dd_re, dd_im;
    double flow[2] = {2.0, 0.5};

    explicit problem(const bench_case &c)
        : mc(c.mc), nc(c.nc), mp(c.mp), np(c.np), md(c.md), nd(c.nd), nq(std::int64_t{mc} * nc),
          na(std::int64_t{mp} * np), nb(std::int64_t{md} * nd)
    {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const auto fill = [&](dvec &v, std::int64_t n, double scale) {
            v.resize(static_cast<std::size_t>(n));
            for (double &x : v)
                x = scale * u(rng);
        };
        for (auto *v : {&xc, &yc, &zc})
            fill(*v, nq, 4.0);
        for (auto *v : {&xp, &yp, &zp, &nxp})
            fill(*v, na, 4.0);
        for (auto *v : {&xd, &yd, &zd})
            fill(*v, nb, 4.0);
        fill(src_steady, nq * na, 1.0);
        fill(dbl_steady, nq * na, 1.0);
        fill(dd_steady, nq * nb, 1.0);
        for (auto *v : {&src_re, &src_im, &dbl_re, &dbl_im})
            v->assign(static_cast<std::size_t>(nq * na), 0.0);
        for (auto *v : {&dd_re, &dd_im})
            v->assign(static_cast<std::size_t>(nq * nb), 0.0);
    }

    std::int64_t pairs() const { return nq * (na + nb); }

    sdpminf::call_args args() const
    {
        return sdpminf::call_args{xc.data(), yc.data(), zc.data(), xp.data(), yp.data(),
                                  zp.data(), nxp.data(), xd.data(), yd.data(), zd.data(),
                                  src_steady.data(), dbl_steady.data(), dd_steady.data(),
                                  flow[0], flow[1], mc, nc, na, nb,
                                  const_cast<double *>(src_re.data()),
                                  const_cast<double *>(src_im.data()),
                                  const_cast<double *>(dbl_re.data()),
                                  const_cast<double *>(dbl_im.data()),
                                  const_cast<double *>(dd_re.data()),
                                  const_cast<double *>(dd_im.data()),
                                  sdpminf::default_stream_min_bytes};
    }
};

void report(benchmark::State &state, const problem &p)
{
    state.counters["per_pair"] = benchmark::Counter(
        static_cast<double>(p.pairs()), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}

// The formulas pair by pair with the C++ library's cos and sin.
void straightforward(problem &p)
{
    const double K = p.flow[0], M = p.flow[1];
    const auto pair = [&](double dx, double dy, double dz, double &R, double &c, double &sn) {
        R = std::sqrt((dx * dx + dy * dy) + dz * dz);
        const double phi = (-K) * ((-M) * dx + R);
        c = std::cos(phi);
        sn = std::sin(phi);
    };
    for (std::int64_t q = 0; q < p.nq; ++q) {
        for (std::int64_t s = 0; s < p.na; ++s) {
            const std::int64_t e = q * p.na + s;
            double R, c, sn;
            pair(p.xc[q] - p.xp[s], p.yc[q] - p.yp[s], p.zc[q] - p.zp[s], R, c, sn);
            p.src_re[e] = p.src_steady[e] * c;
            p.src_im[e] = p.src_steady[e] * sn;
            const double X = c - (sn * K) * R, Y = (c * K) * R + sn, F = p.nxp[s] * (K * M);
            p.dbl_re[e] = p.src_steady[e] * (sn * F) + p.dbl_steady[e] * X;
            p.dbl_im[e] = p.src_steady[e] * ((-c) * F) + p.dbl_steady[e] * Y;
        }
        for (std::int64_t t = 0; t < p.nb; ++t) {
            const std::int64_t f = q * p.nb + t;
            double R, c, sn;
            pair(p.xc[q] - p.xd[t], p.yc[q] - p.yd[t], p.zc[q] - p.zd[t], R, c, sn);
            p.dd_re[f] = p.dd_steady[f] * (c - (sn * K) * R);
            p.dd_im[f] = p.dd_steady[f] * ((c * K) * R + sn);
        }
    }
}

// The bytes a call must move: read the steady matrices and write every
// output once with streaming stores, a cache line of each at a time, with the
// widest stores this CPU has. Arrays are 64-byte aligned.
template <int NOut>
__attribute__((target("avx512f"))) void stream_copy_avx512(const double *a, const double *b,
                                                           std::int64_t n, double *const *out)
{
    for (std::int64_t i = 0; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_loadu_pd(a + i);
        const __m512d y = NOut == 4 ? _mm512_loadu_pd(b + i) : x;
        for (int o = 0; o < NOut; ++o)
            _mm512_stream_pd(out[o] + i, o & 1 ? y : x);
    }
    _mm_sfence();
}

template <int NOut>
void stream_copy_sse2(const double *a, const double *b, std::int64_t n, double *const *out)
{
    for (std::int64_t i = 0; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k += 2) {
            const __m128d x = _mm_loadu_pd(a + i + k);
            const __m128d y = NOut == 4 ? _mm_loadu_pd(b + i + k) : x;
            for (int o = 0; o < NOut; ++o)
                _mm_stream_pd(out[o] + i + k, o & 1 ? y : x);
        }
    _mm_sfence();
}

template <int NOut>
void stream_copy(const double *a, const double *b, std::int64_t n, double *const *out)
{
    if (sdpminf::target_supported(sdpminf::target_avx512))
        stream_copy_avx512<NOut>(a, b, n, out);
    else
        stream_copy_sse2<NOut>(a, b, n, out);
}

void bm_straightforward(benchmark::State &state, const bench_case &c)
{
    problem p(c);
    for (auto _ : state) {
        straightforward(p);
        benchmark::ClobberMemory();
    }
    report(state, p);
}

void bm_library(benchmark::State &state, const bench_case &c)
{
    problem p(c);
    for (auto _ : state) {
        sdpminf_unsteady_subsonic(p.xc.data(), p.yc.data(), p.zc.data(), p.xp.data(), p.yp.data(),
                                  p.zp.data(), p.nxp.data(), p.xd.data(), p.yd.data(),
                                  p.zd.data(), p.src_steady.data(), p.dbl_steady.data(),
                                  p.dd_steady.data(), p.flow, p.mc, p.nc, p.mp, p.np, p.md, p.nd,
                                  p.src_re.data(), p.src_im.data(), p.dbl_re.data(),
                                  p.dbl_im.data(), p.dd_re.data(), p.dd_im.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(sdpminf::target_name(sdpminf::active_target()));
    report(state, p);
}

void bm_target(benchmark::State &state, const bench_case &c, sdpminf::target_id t)
{
    if (!sdpminf::target_supported(t)) {
        state.SkipWithError("target not supported by this CPU");
        return;
    }
    problem p(c);
    const sdpminf::call_args a = p.args();
    for (auto _ : state) {
        sdpminf::run_target(t, a);
        benchmark::ClobberMemory();
    }
    report(state, p);
}

void bm_memory_floor(benchmark::State &state, const bench_case &c)
{
    problem p(c);
    double *out_a[] = {p.src_re.data(), p.src_im.data(), p.dbl_re.data(), p.dbl_im.data()};
    double *out_b[] = {p.dd_re.data(), p.dd_im.data()};
    for (auto _ : state) {
        stream_copy<4>(p.src_steady.data(), p.dbl_steady.data(), p.nq * p.na, out_a);
        stream_copy<2>(p.dd_steady.data(), nullptr, p.nq * p.nb, out_b);
        benchmark::ClobberMemory();
    }
    report(state, p);
}

} // namespace

int main(int argc, char **argv)
{
    for (const bench_case &c : k_cases) {
        const std::string n = c.name;
        benchmark::RegisterBenchmark(("straightforward/" + n).c_str(), bm_straightforward, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("library/" + n).c_str(), bm_library, c)
            ->Unit(benchmark::kMillisecond);
        for (int t = 0; t < sdpminf::target_count; ++t) {
            const auto id = static_cast<sdpminf::target_id>(t);
            benchmark::RegisterBenchmark(
                ("target/" + std::string(sdpminf::target_name(id)) + "/" + n).c_str(), bm_target,
                c, id)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("memory_floor/" + n).c_str(), bm_memory_floor, c)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
