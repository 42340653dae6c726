// No access outside the caller's arrays: every array sits against an
// inaccessible page, ending at its last byte (or starting at its first), and
// the inputs are read-only. Any read or write past an end faults.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "dispatch.h"
#include "problem.h"

using namespace sdpminf_test;
using target_id = const sdpminf::target_info *;

namespace {

// mprotect works on whole pages, so every size and boundary below is a multiple of this.
const std::size_t k_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// n doubles between two PROT_NONE pages, flush against one of them.
class fenced {
  public:
    // The mapping is one guard page, the body, then another guard page. Only the side the array
    // touches is exact: the slack on the other side stays accessible, so each case has to run with
    // both values of at_end.
    fenced(std::size_t n, bool at_end) : n_(n)
    {
        // Rounds the byte count up to whole pages: with 4096-byte pages, 513 doubles take 4104
        // bytes and get a body of 8192.
        const std::size_t body = (n * sizeof(double) + k_page - 1) / k_page * k_page;
        size_ = body + 2 * k_page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<char *>(m);
        mprotect(base_, k_page, PROT_NONE);
        mprotect(base_ + k_page + body, k_page, PROT_NONE);
        // In that example at_end puts the first element at base_ + 8184, so the array ends at
        // base_ + 12288, exactly where the upper guard page begins.
        char *first = at_end ? base_ + k_page + body - n * sizeof(double) : base_ + k_page;
        data_ = reinterpret_cast<double *>(first);
    }
    // The delegated constructor leaves the body writable, so the copy must come before the
    // protection changes.
    fenced(const std::vector<double> &v, bool at_end) : fenced(v.size(), at_end)
    {
        std::copy(v.begin(), v.end(), data_);
        // Read-only from here on: a write to an input faults too.
        mprotect(base_ + k_page, size_ - 2 * k_page, PROT_READ);
    }
    // The destructor unmaps the pages, so a copy would unmap them twice.
    fenced(const fenced &) = delete;
    fenced &operator=(const fenced &) = delete;
    ~fenced() { munmap(base_, size_); }
    double *data() const { return data_; }
    std::vector<double> contents() const { return {data_, data_ + n_}; }

  private:
    char *base_;
    // size_ counts bytes including both guard pages, as munmap needs; n_ counts doubles.
    std::size_t size_, n_;
    double *data_;
};

struct bounds_case {
    target_id target;
    // at_end picks the guard page the arrays touch; stream picks the last argument of make_args, 0
    // or no_streaming.
    bool at_end, stream;
};

class PageBounds : public ::testing::TestWithParam<bounds_case> {};

TEST_P(PageBounds, NoAccessPastAnyArray)
{
    const bounds_case c = GetParam();
    if (!c.target->supported())
        GTEST_SKIP() << "this CPU cannot run " << c.target->name;
    // The fixed seed gives every target and placement the same twelve problems.
    std::mt19937_64 rng(4242);
    std::uniform_int_distribution<int> size(1, 11);
    for (int k = 0; k < 12; ++k) {
        problem p;
        p.mc = size(rng), p.nc = size(rng), p.mp = size(rng), p.np = size(rng), p.md = size(rng), p.nd = size(rng);
        p.resize();
        p.fill_random(rng);
        p.flow[0] = 2.5, p.flow[1] = 0.4;
        const fenced in[] = {{p.xc, c.at_end},  {p.yc, c.at_end},         {p.zc, c.at_end},
                             {p.xp, c.at_end},  {p.yp, c.at_end},         {p.zp, c.at_end},
                             {p.nxp, c.at_end}, {p.xd, c.at_end},         {p.yd, c.at_end},
                             {p.zd, c.at_end},  {p.src_steady, c.at_end}, {p.dbl_steady, c.at_end},
                             {p.dd_steady, c.at_end}};
        const auto na = static_cast<std::size_t>(p.nq() * p.na()), nb = static_cast<std::size_t>(p.nq() * p.nb());
        // Outputs stay writable and start as zero pages, so an element the target fails to write
        // reads back as 0.0.
        const fenced out[] = {{na, c.at_end}, {na, c.at_end}, {na, c.at_end},
                              {na, c.at_end}, {nb, c.at_end}, {nb, c.at_end}};
        const fenced flow(std::vector<double>{p.flow[0], p.flow[1]}, c.at_end);
        const double *in_ptrs[13];
        // This k hides the case number only within the loop; the failure message below prints the
        // outer one.
        for (int k = 0; k < 13; ++k)
            in_ptrs[k] = in[k].data();
        double *const out_ptrs[6] = {out[0].data(), out[1].data(), out[2].data(),
                                     out[3].data(), out[4].data(), out[5].data()};
        const sdpminf::call_args a = make_args(in_ptrs, flow.data()[0], flow.data()[1], p.mc, p.nc, p.na(), p.nb(),
                                               out_ptrs, c.stream ? 0 : no_streaming);
        // A stray access kills the process here instead of failing an expectation.
        c.target->run(a);
        const outputs want = p.reference();
        const std::vector<double> got[] = {out[0].contents(), out[1].contents(), out[2].contents(),
                                           out[3].contents(), out[4].contents(), out[5].contents()};
        const std::vector<double> *w[] = {&want.src_re, &want.src_im, &want.dbl_re,
                                          &want.dbl_im, &want.dd_re,  &want.dd_im};
        for (int o = 0; o < 6; ++o) {
            // Reference vectors carry k_guard extra elements at the end that the fenced arrays
            // lack, so they are cut off before comparing.
            const std::vector<double> body(w[o]->begin(), w[o]->end() - k_guard);
            EXPECT_EQ(first_bit_difference(got[o], body), -1) << "case " << k << " output " << o;
        }
    }
}

// Stores pointers into the target table, so its entries must outlive the tests. Unsupported
// targets are listed too and show up as skipped.
std::vector<bounds_case> all_cases()
{
    std::vector<bounds_case> v;
    for (const sdpminf::target_info &t : sdpminf::targets())
        for (bool at_end : {true, false})
            for (bool stream : {false, true})
                v.push_back({&t, at_end, stream});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, PageBounds, ::testing::ValuesIn(all_cases()), [](const auto &info) {
    // Parameter names must be unique within the suite, so both flags go into the name, as in
    // neon_end_stream.
    return std::string(info.param.target->name) + (info.param.at_end ? "_end" : "_start") +
           (info.param.stream ? "_stream" : "");
});

} // namespace
