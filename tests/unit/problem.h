// Test fixture shared by the unit tests, the per-target digest check and the
// fuzz target: one call's inputs and guarded outputs, the tables of its
// arrays, random problems, the one plain evaluation of the formulas to
// compare the library with, the bit comparison, the internal call arguments
// and page-fenced buffers.
#ifndef SDPMINF_TESTS_PROBLEM_H
#define SDPMINF_TESTS_PROBLEM_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#define SDPMINF_TEST_HAVE_MMAP 1
#endif

#include <algorithm>
#include <array>
#include <iterator>

#include "call_args.h"
#include "panel_sets.h"
#include "digest_cases.h" // DIGEST_UNWRITTEN
#include "sdpminf_unsteadyso.h"
#include "sincos.h"

namespace sdpminf_test {

// An element count as an index type.
inline std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(n); }

inline std::uint64_t bits_of(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b)
{
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// An element still holding it was never written (digest_cases.h).
inline const double k_unwritten = from_bits(DIGEST_UNWRITTEN);

constexpr std::int64_t k_guard = 7; // sentinel elements after every output

struct problem;

// A call's outputs by slot (routine_slots.h), each with k_guard sentinel
// elements after its matrix; every element starts as k_unwritten.
struct outputs {
    std::vector<double> out[SDPMINF_OUTPUTS];

    outputs() = default; // every output empty
    explicit outputs(const problem &p);

    std::vector<double> &operator[](int k) { return out[k]; }
    const std::vector<double> &operator[](int k) const { return out[k]; }
};

struct problem {
    int mc = 0, nc = 0, mp = 0, np = 0, md = 0, nd = 0;
    double flow[2] = {0.0, 0.0};
    std::vector<double> xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd;
    std::vector<double> src_steady, dbl_steady, dd_steady;

    std::int64_t nq() const { return sdpminf::grid_count(mc, nc); }
    std::int64_t na() const { return sdpminf::grid_count(mp, np); }
    std::int64_t nb() const { return sdpminf::grid_count(md, nd); }

    // Sizes every array for the counts (sdpminf_input_size), filled with
    // zeros.
    void resize();

    // Random geometry, normals and steady coefficients of moderate size.
    void fill_random(std::mt19937_64 &rng)
    {
        std::uniform_real_distribution<double> coord(-3.0, 3.0), unit(-1.0, 1.0), steady(-2.0, 2.0);
        for (auto *v : {&xc, &yc, &zc, &xp, &yp, &zp, &xd, &yd, &zd})
            for (double &x : *v)
                x = coord(rng);
        for (double &x : nxp)
            x = unit(rng);
        for (auto *v : {&src_steady, &dbl_steady, &dd_steady})
            for (double &x : *v)
                x = steady(rng);
    }

    static const double *ptr(const std::vector<double> &v)
    {
        return v.empty() ? nullptr : v.data();
    }

    // The routine's arguments for this problem, writing into out[] (in
    // slot order, as o's vectors are).
    sdpminf_slots slots(double *const (&out)[SDPMINF_OUTPUTS]) const;
    sdpminf_slots slots(outputs &o) const;

    void call(outputs &o) const
    {
        const sdpminf_slots s = slots(o);
        sdpminf_call(sdpminf_unsteady_subsonic, &s);
    }

    outputs run() const
    {
        outputs o(*this);
        call(o);
        return o;
    }

    // Points of point grid `set`.
    std::int64_t points(sdpminf_slot_set set) const
    {
        return sdpminf_set_points(set, nq(), na(), nb());
    }

    // The library's formulas (pair_formulas.h) evaluated one pair at a time
    // in plain loops, with its scalar cos and sin: what every target's
    // traversal must give, whatever chunk or lane a pair falls in. That the
    // formulas are right is for the closed forms, the physics tests and the
    // worked pairs. Elements the call would not write keep the sentinel.
    outputs reference() const
    {
        outputs o(*this);
        const sdpminf::flow_terms f = sdpminf::make_flow_terms(flow[0], flow[1]);
        for (std::int64_t q = 0; q < nq(); ++q) {
            reference_row<SDPMINF_SOURCE_DOUBLET>(o, f, q);
            reference_row<SDPMINF_DOUBLET_ONLY>(o, f, q);
        }
        return o;
    }

  private:
    // Receiving point q's pairs with every panel of `set`, into o.
    template <sdpminf_slot_set set>
    void reference_row(outputs &o, const sdpminf::flow_terms &f, std::int64_t q) const;
};

// The members of problem that hold the routine's inputs, in slot order; each
// slot's name and point grid are routine_slots.h's.
inline constexpr std::vector<double> problem::*k_input_members[SDPMINF_INPUTS] = {
    &problem::xc,         &problem::yc,         &problem::zc,       &problem::xp, &problem::yp,
    &problem::zp,         &problem::nxp,        &problem::xd,       &problem::yd, &problem::zd,
    &problem::src_steady, &problem::dbl_steady, &problem::dd_steady};

struct input_field {
    const char *name;
    std::vector<double> problem::*member;
};
inline const std::array<input_field, SDPMINF_INPUTS> k_input_fields = [] {
    std::array<input_field, SDPMINF_INPUTS> r{};
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        r[sz(k)] = {sdpminf_input_name(k), k_input_members[k]};
    return r;
}();

struct output_field {
    const char *name;
    int slot;
    sdpminf_slot_set set; // whose matrix it is
};
inline const std::array<output_field, SDPMINF_OUTPUTS> k_output_fields = [] {
    std::array<output_field, SDPMINF_OUTPUTS> r{};
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        r[sz(k)] = {sdpminf_output_name(k), k, sdpminf_output_set(k)};
    return r;
}();

inline outputs::outputs(const problem &p)
{
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        out[k].assign(sz(sdpminf_output_size(k, p.nq(), p.na(), p.nb()) + k_guard), k_unwritten);
}

template <sdpminf_slot_set set>
void problem::reference_row(outputs &o, const sdpminf::flow_terms &f, std::int64_t q) const
{
    const std::int64_t panels = points(set);
    for (std::int64_t t = 0; t < panels; ++t) {
        // Input slot k's value for the pair (q, t).
        const auto in = [&](int k) {
            return (this->*k_input_members[k])[sz(sdpminf_input_index(k, q, t, panels))];
        };
        const std::size_t e = sz(q * panels + t);
        sdpminf::one_pair<set>(
            in, f, [](double phi, double &c, double &sn) { sdpminf::phase_sincos(phi, c, sn); },
            [&](int k, double v) { o[k][e] = v; });
    }
}

// A problem of the given counts with random geometry and coefficients
// (problem::fill_random) and the flow (K, M).
inline problem random_problem(std::mt19937_64 &rng, int mc, int nc, int mp, int np, int md, int nd,
                              double K, double M)
{
    problem p;
    p.mc = mc, p.nc = nc, p.mp = mp, p.np = np, p.md = md, p.nd = nd;
    p.flow[0] = K, p.flow[1] = M;
    p.resize();
    p.fill_random(rng);
    return p;
}

// The same with a random flow drawn after the arrays: K in [-6, 6] and M in
// [-0.2, 1.2], subsonic and beyond.
inline problem random_problem(std::mt19937_64 &rng, int mc, int nc, int mp, int np, int md, int nd)
{
    problem p = random_problem(rng, mc, nc, mp, np, md, nd, 0.0, 0.0);
    std::uniform_real_distribution<double> k(-6.0, 6.0), m(-0.2, 1.2);
    p.flow[0] = k(rng);
    p.flow[1] = m(rng);
    return p;
}

// Index of the first element whose bits differ, or -1.
inline std::int64_t first_bit_difference(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits_of(a[i]) != bits_of(b[i]))
            return static_cast<std::int64_t>(i);
    return -1;
}

// Empty when every output has the same bits in both, else one line for each
// output that differs, naming its first differing element.
inline std::string bit_differences(const outputs &got, const outputs &want)
{
    std::string r;
    for (const output_field &f : k_output_fields) {
        const std::vector<double> &g = got[f.slot], &w = want[f.slot];
        const std::int64_t i = first_bit_difference(g, w);
        if (i < 0)
            continue;
        r += std::string(f.name) + " differs at element " + std::to_string(i) + " of " +
             std::to_string(g.size());
        if (g.size() == w.size()) {
            char buf[96];
            std::snprintf(buf, sizeof buf, ": got %a, want %a", g[static_cast<std::size_t>(i)],
                          w[static_cast<std::size_t>(i)]);
            r += buf;
        } else {
            r += " (want " + std::to_string(w.size()) + " elements)";
        }
        r += "\n";
    }
    return r;
}

// In a GoogleTest test: every output of `got` has the bits of `want`.
#define EXPECT_SAME_BITS(got, want) EXPECT_EQ(::sdpminf_test::bit_differences(got, want), "")

inline void problem::resize()
{
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        (this->*k_input_members[k])
            .assign(static_cast<std::size_t>(sdpminf_input_size(k, nq(), na(), nb())), 0.0);
}

inline sdpminf_slots problem::slots(double *const (&out)[SDPMINF_OUTPUTS]) const
{
    sdpminf_slots s{};
    for (int k = 0; k < SDPMINF_INPUTS; ++k)
        s.in[k] = ptr(this->*k_input_members[k]);
    s.flow = flow;
    const int counts[SDPMINF_COUNTS] = {mc, nc, mp, np, md, nd};
    std::copy(std::begin(counts), std::end(counts), s.count);
    std::copy(std::begin(out), std::end(out), s.out);
    return s;
}

inline sdpminf_slots problem::slots(outputs &o) const
{
    double *out[SDPMINF_OUTPUTS];
    for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
        out[k] = o[k].data();
    return slots(out);
}

// The internal arguments of p's call writing into o (routine_args).
inline sdpminf::call_args make_args(const problem &p, outputs &o)
{
    return sdpminf::routine_args(p.slots(o));
}

#ifdef SDPMINF_TEST_HAVE_MMAP
// n doubles between two inaccessible pages, flush against the second one
// (at_end) or the first; the body is at least one page, so that an empty
// array too points next to a fence. Built from a vector, the copy is
// read-only: a write to an input faults too.
class fenced {
  public:
    fenced(std::size_t n, bool at_end = true) : n_(n)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (n * sizeof(double) + page - 1) / page;
        body_ = (pages > 0 ? pages : 1) * page;
        size_ = body_ + 2 * page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            std::abort();
        base_ = static_cast<char *>(m);
        page_ = page;
        mprotect(base_, page, PROT_NONE);
        mprotect(base_ + page + body_, page, PROT_NONE);
        data_ = reinterpret_cast<double *>(at_end ? base_ + page + body_ - n * sizeof(double)
                                                  : base_ + page);
    }
    fenced(const std::vector<double> &v, bool at_end = true) : fenced(v.size(), at_end)
    {
        if (!v.empty())
            std::memcpy(data_, v.data(), v.size() * sizeof(double));
        mprotect(base_ + page_, body_, PROT_READ);
    }
    fenced(const fenced &) = delete;
    fenced &operator=(const fenced &) = delete;
    ~fenced() { munmap(base_, size_); }
    double *data() const { return data_; }
    std::vector<double> contents() const { return {data_, data_ + n_}; }

  private:
    char *base_;
    std::size_t size_, body_, page_ = 0, n_;
    double *data_;
};

// Every input array of p, and its flow pair, in a read-only fenced copy of its
// own (flush against the fence after it, or before it): p's call with each
// input next to an inaccessible page.
struct fenced_inputs {
    std::deque<fenced> arrays; // in slot order
    fenced flow;

    fenced_inputs(const problem &p, bool at_end)
        : flow(std::vector<double>{p.flow[0], p.flow[1]}, at_end)
    {
        for (const input_field &f : k_input_fields)
            arrays.emplace_back(p.*f.member, at_end);
    }

    // The routine's arguments: these inputs, p's counts, the outputs out.
    sdpminf_slots slots(const problem &p, double *const (&out)[SDPMINF_OUTPUTS]) const
    {
        sdpminf_slots s = p.slots(out);
        for (int k = 0; k < SDPMINF_INPUTS; ++k)
            s.in[k] = arrays[static_cast<std::size_t>(k)].data();
        s.flow = flow.data();
        return s;
    }
};
#endif

} // namespace sdpminf_test

#endif
