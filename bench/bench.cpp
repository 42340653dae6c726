// The benchmark: what a call costs where users run it, every row in one run.
//
// Rows are timed in rounds; each round runs every row of a section once, in
// turn (the two wing layouts together), so that the rows compared share the
// machine's state, and each row reports the median over the rounds (the
// first round is a warm-up).
//
//   wing: 1,600 receiving points against 1,600 source-and-doublet and 1,000
//     doublet-only panels (4.16 million pairs, 161 MB per call), in two
//     layouts. "same offset": every array starts 16 bytes into a page, as
//     glibc's malloc (and so numpy) places every large block. "staggered":
//     the arrays start at different offsets within their pages (still 16
//     bytes into a cache line). Arrays are mapped one by one, so the layout
//     does not depend on heap history. Rows: the library through its public
//     entry, each compiled target through its own entry, the straightforward
//     loop over glibc's sincos and over its cos and sin, and the memory
//     floor: the same bytes read and written with 32-byte and 64-byte
//     regular and streaming stores (64-byte where AVX-512 exists; off
//     x86-64, one plain loop of regular stores and no streaming row).
//   rows of N panels: 10 x 10 receiving points against 1 x N panels of each
//     set, N = 1, 2, 4 (in cache).
//   tiny calls: an empty call and a 1-pair call, through the public entry,
//     and the 1-pair call through each target's entry.
//   threads: the wing case, same-offset layout, split by receiving points
//     over a persistent pthreads pool (pool.c) calling the shipped library,
//     its workers unpinned and pinned one per CPU, beside the memory floor
//     split the same way (pinned), 1, 2, 4, ... threads up to every core;
//     and every pinned thread calling the library on a small in-cache
//     problem of its own (144 x 216 pairs), the computation alone.
//
// usage: bench [--rounds N] [--cpu C] [--json] [--only WORD] [--row WORD]
//   --cpu C pins the single-thread sections to CPU C; --only runs only the
//   sections whose name contains WORD, --row only the rows.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dispatch.h"
#include "floor.h"
#include "load_routine.h"
#include "pool.h"
#include "sdpminf_unsteadyso.h"
#include "straightforward.h"

namespace {

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// An array of n doubles in pages of its own, starting `offset` bytes into
// the first page; zero-filled and touched, so no timed call takes a fault.
class mapped_array {
  public:
    mapped_array() = default;
    mapped_array(std::int64_t n, std::size_t offset)
    {
        len_ = (offset + static_cast<std::size_t>(n) * 8 + 4095) / 4096 * 4096 + 4096;
        base_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        p_ = reinterpret_cast<double *>(static_cast<char *>(base_) + offset);
        std::memset(base_, 0, len_);
    }
    mapped_array(mapped_array &&o) noexcept { *this = std::move(o); }
    mapped_array &operator=(mapped_array &&o) noexcept
    {
        std::swap(base_, o.base_), std::swap(len_, o.len_), std::swap(p_, o.p_);
        return *this;
    }
    ~mapped_array()
    {
        if (base_)
            munmap(base_, len_);
    }
    double *data() const { return p_; }

  private:
    void *base_ = nullptr;
    std::size_t len_ = 0;
    double *p_ = nullptr;
};

struct shape {
    int mc, nc, mp, np, md, nd;
};

enum class layout { same_offset, staggered };

// Page offset of array k (in slot order, inputs then outputs) in a layout.
std::size_t page_offset(layout l, int k)
{
    return l == layout::same_offset ? 16 : 16 + static_cast<std::size_t>((k * 17) % 64) * 64;
}

struct problem {
    shape s;
    std::int64_t nq, na, nb;
    static constexpr int arrays = int{SDPMINF_INPUTS} + int{SDPMINF_OUTPUTS};
    mapped_array a[arrays]; // the routine's arrays in slot order: its inputs, then its outputs
    double flow[2] = {2.0, 0.5};

    problem(shape sh, layout l)
        : s(sh), nq(std::int64_t{sh.mc} * sh.nc), na(std::int64_t{sh.mp} * sh.np),
          nb(std::int64_t{sh.md} * sh.nd)
    {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int k = 0; k < arrays; ++k) {
            const std::int64_t size = k < SDPMINF_INPUTS
                                          ? sdpminf_input_size(k, nq, na, nb)
                                          : sdpminf_output_size(k - SDPMINF_INPUTS, nq, na, nb);
            a[k] = mapped_array(std::max<std::int64_t>(size, 1), page_offset(l, k));
            if (k < SDPMINF_INPUTS)
                for (std::int64_t i = 0; i < size; ++i)
                    a[k].data()[i] = (sdpminf_input_is_matrix(k) ? 1.0 : 4.0) * u(rng);
        }
    }
    double *p(int k) const { return a[k].data(); }
    std::int64_t pairs() const { return nq * (na + nb); }

    // The routine's arguments (a[] is in slot order).
    sdpminf_slots slots() const
    {
        sdpminf_slots r{};
        for (int k = 0; k < SDPMINF_INPUTS; ++k)
            r.in[k] = p(k);
        r.flow = flow;
        const int counts[SDPMINF_COUNTS] = {s.mc, s.nc, s.mp, s.np, s.md, s.nd};
        std::copy(std::begin(counts), std::end(counts), r.count);
        for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
            r.out[k] = p(SDPMINF_INPUTS + k);
        return r;
    }
    sdpminf::call_args args() const { return sdpminf::routine_args(slots()); }
    // Receiving points [q0, q1) as a (q1 - q0) x 1 grid.
    sdpminf::call_args args(std::int64_t q0, std::int64_t q1) const
    {
        return sdpminf::routine_args(sdpminf_rows(slots(), q0, q1));
    }
    floor_call floor(int kind) const
    {
        floor_call c{};
        c.kind = kind;
        for (int k = 0, m = 0; k < SDPMINF_INPUTS; ++k)
            if (sdpminf_input_is_matrix(k))
                c.steady[m++] = p(k);
        for (int k = 0; k < SDPMINF_OUTPUTS; ++k)
            c.out[k] = p(SDPMINF_INPUTS + k);
        c.points[SDPMINF_RECEIVING] = nq;
        c.points[SDPMINF_SOURCE_DOUBLET] = na;
        c.points[SDPMINF_DOUBLET_ONLY] = nb;
        return c;
    }
    library_call lib(void *routine) const { return library_call{routine, slots()}; }
};

void call_library(void *routine, const problem &pb)
{
    sdpminf_unsteady_subsonic_fn fn;
    std::memcpy(&fn, &routine, sizeof fn);
    const sdpminf_slots s = pb.slots();
    sdpminf_call(fn, &s);
}

// Every thread its own in-cache problem, called `reps` times: how the
// computation alone scales, without memory traffic.
struct private_job {
    void *routine;
    std::vector<std::shared_ptr<problem>> problems; // one per thread
    int reps;
};
void private_part(void *ctx, int part, int)
{
    const auto *j = static_cast<const private_job *>(ctx);
    for (int r = 0; r < j->reps; ++r)
        call_library(j->routine, *j->problems[static_cast<std::size_t>(part)]);
}

// ---- Rows, rounds and medians.

struct options {
    int rounds = 7;
    int cpu = -1; // --cpu: the CPU of the single-thread sections, or -1
    bool json = false;
    std::string only; // --only: the sections whose name contains it
    std::string row;  // --row: the rows whose name contains it
};

// What every section needs: the shipped routine and what this CPU runs.
struct machine {
    void *routine;
    bool has512;
    std::string active; // the target the public entry chose
};

struct row {
    std::string section, what, unit;
    std::function<void()> run;
    double per_run; // pairs (or calls) one run() stands for
    std::vector<double> samples;
    double median = 0, min = 0, max = 0; // of the samples, once measured
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Runs the rows that --row keeps, in turn, for every round; round 0 warms up.
std::vector<row> run_rounds(std::vector<row> rows, const options &o)
{
    std::erase_if(rows, [&](const row &x) { return x.what.find(o.row) == std::string::npos; });
    for (int r = 0; r <= o.rounds; ++r)
        for (row &x : rows) {
            const double t0 = now_ns();
            x.run();
            const double t = now_ns() - t0;
            if (r > 0)
                x.samples.push_back(t / x.per_run);
        }
    for (row &x : rows) {
        x.median = median(x.samples);
        x.min = *std::min_element(x.samples.begin(), x.samples.end());
        x.max = *std::max_element(x.samples.begin(), x.samples.end());
        x.run = nullptr; // drops the problem it held
    }
    return rows;
}

bool wanted(const options &o, const std::string &section)
{
    return section.find(o.only) != std::string::npos;
}

void pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            CPU_SET(c, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// ---- The sections. Each builds its rows, measures them and returns them.

const shape wing{40, 40, 40, 40, 25, 40};

// The wing case in both layouts, interleaved.
std::vector<row> wing_section(const machine &m, const options &o)
{
    std::vector<row> rows;
    for (layout l : {layout::same_offset, layout::staggered}) {
        const std::string sec =
            std::string("wing, ") + (l == layout::same_offset ? "same offset" : "staggered");
        if (!wanted(o, sec))
            continue;
        auto pb = std::make_shared<problem>(wing, l);
        const double n = static_cast<double>(pb->pairs());
        const auto add = [&](std::string what, std::function<void()> f) {
            rows.push_back(row{sec, std::move(what), "ns/pair", std::move(f), n, {}});
        };
        void *routine = m.routine;
        add("library (" + m.active + ")", [=] { call_library(routine, *pb); });
        for (const sdpminf::target_info &t : sdpminf::targets()) {
            if (!t.supported())
                continue;
            add(std::string(t.name) + " path", [=, &t] { t.run(pb->args()); });
        }
        add("straightforward loop, sincos", [=] { straightforward_sincos(pb->args()); });
        add("straightforward loop, cos and sin", [=] { straightforward_cos_sin(pb->args()); });
        const std::pair<const char *, int> floors[] = {
            {"memory floor, regular stores", floor_plain},
            {"memory floor, 32-byte regular stores", floor_regular32},
            {"memory floor, 32-byte streaming stores", floor_stream32},
            {"memory floor, 64-byte regular stores", floor_regular64},
            {"memory floor, 64-byte streaming stores", floor_stream64}};
        const bool vector_floors = floor_supported(floor_regular32) != 0;
        for (const auto &[name, kind] : floors)
            if (floor_supported(kind) && (kind == floor_plain) != vector_floors) {
                const auto c = std::make_shared<floor_call>(pb->floor(kind));
                add(name, [=] { floor_rows(c.get(), 0, pb->nq); });
            }
    }
    return run_rounds(std::move(rows), o);
}

// 10 x 10 receiving points against rows of `panels` panels, in cache.
std::vector<row> panel_rows_section(const machine &m, const options &o, int panels)
{
    const std::string sec =
        "rows of " + std::to_string(panels) + " panel" + (panels > 1 ? "s" : "");
    if (!wanted(o, sec))
        return {};
    auto pb = std::make_shared<problem>(shape{10, 10, 1, panels, 1, panels}, layout::same_offset);
    const int reps = 4000 / panels;
    const double n = static_cast<double>(pb->pairs()) * reps;
    std::vector<row> rows;
    const auto add = [&](std::string what, std::function<void()> f) {
        rows.push_back(row{sec,
                           std::move(what),
                           "ns/pair",
                           [f = std::move(f), reps] {
                               for (int r = 0; r < reps; ++r)
                                   f();
                           },
                           n,
                           {}});
    };
    void *routine = m.routine;
    add("library (" + m.active + ")", [=] { call_library(routine, *pb); });
    for (const sdpminf::target_info &t : sdpminf::targets())
        if (t.supported())
            add(std::string(t.name) + " path", [=, &t] { t.run(pb->args()); });
    add("straightforward loop, sincos", [=] { straightforward_sincos(pb->args()); });
    add("straightforward loop, cos and sin", [=] { straightforward_cos_sin(pb->args()); });
    return run_rounds(std::move(rows), o);
}

// An empty call and a 1-pair call through the public entry, and the 1-pair
// call on each target's own entry (no MXCSR switch).
std::vector<row> tiny_calls_section(const machine &m, const options &o)
{
    if (!wanted(o, "tiny calls"))
        return {};
    auto empty = std::make_shared<problem>(shape{0, 0, 0, 0, 0, 0}, layout::same_offset);
    auto one = std::make_shared<problem>(shape{1, 1, 1, 1, 0, 0}, layout::same_offset);
    constexpr int reps = 200000;
    std::vector<row> rows;
    void *routine = m.routine;
    for (auto [what, pb] : {std::pair{"empty call", empty}, std::pair{"1-pair call", one}})
        rows.push_back(row{"tiny calls",
                           what,
                           "ns/call",
                           [pb = pb, routine] {
                               for (int r = 0; r < reps; ++r)
                                   call_library(routine, *pb);
                           },
                           reps,
                           {}});
    for (const sdpminf::target_info &t : sdpminf::targets())
        if (t.supported())
            rows.push_back(row{"tiny calls",
                               std::string("1-pair call, ") + t.name + " path",
                               "ns/call",
                               [pb = one, &t] {
                                   const sdpminf::call_args a = pb->args();
                                   for (int r = 0; r < reps; ++r)
                                       t.run(a);
                               },
                               reps,
                               {}});
    return run_rounds(std::move(rows), o);
}

// The counts of threads the thread sections run: 1, 2, 4, ... and every core.
std::vector<int> thread_counts()
{
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts;
    for (int t = 1; t < cores; t *= 2)
        counts.push_back(t);
    counts.push_back(cores);
    return counts;
}

std::string threads_name(int t) { return std::to_string(t) + (t == 1 ? " thread" : " threads"); }

// The wing case split over the pthreads pool at 1, 2, 4, ... threads up to
// every core, unpinned and pinned, beside the memory floor split the same
// way (pinned), and every pinned thread on an in-cache problem of its own.
std::vector<row> threads_section(const machine &m, const options &o)
{
    const std::string sec = "threads, wing, same offset";
    if (!wanted(o, sec))
        return {};
    pin_to(-1);
    auto pb = std::make_shared<problem>(wing, layout::same_offset);
    const double n = static_cast<double>(pb->pairs());
    auto call = std::make_shared<library_call>(pb->lib(m.routine));
    std::vector<row> rows;
    for (int t : thread_counts()) {
        std::shared_ptr<pool> loose(pool_start(t, 0), pool_stop);
        std::shared_ptr<pool> pinned(pool_start(t, 1), pool_stop);
        const std::string th = threads_name(t);
        const auto add = [&](std::string what, const std::shared_ptr<pool> &p, pool_job job,
                             std::shared_ptr<void> ctx, double per_run) {
            rows.push_back(row{sec,
                               std::move(what),
                               "ns/pair",
                               [=] { pool_run(p.get(), job, ctx.get()); },
                               per_run,
                               {}});
        };
        add("library, " + th, loose, library_part, call, n);
        add("library, pinned, " + th, pinned, library_part, call, n);
        add("memory floor, regular stores, " + th, pinned, floor_part,
            std::make_shared<floor_call>(pb->floor(floor_regular_kind())), n);
        if (floor_streaming_kind() >= 0)
            add("memory floor, streaming stores, " + th, pinned, floor_part,
                std::make_shared<floor_call>(pb->floor(floor_streaming_kind())), n);
        auto priv = std::make_shared<private_job>(private_job{m.routine, {}, 200});
        for (int k = 0; k < t; ++k)
            priv->problems.push_back(
                std::make_shared<problem>(shape{12, 12, 12, 12, 6, 12}, layout::staggered));
        const double priv_pairs = static_cast<double>(priv->problems[0]->pairs()) * priv->reps * t;
        add("in cache, every thread its own small problem, " + th, pinned, private_part, priv,
            priv_pairs);
    }
    return run_rounds(std::move(rows), o); // pb outlives the rounds
}

// ---- Ratios, from the medians.

// One row against another of its section: `value` = what / against, or
// against / what for a speed-up, as the median of the rounds' ratios.
struct ratio {
    std::string section, what, against, kind; // kind: "speed-up" or "times"
    double value;
};

const row *find_row(const std::vector<row> &rows, const std::string &section,
                    const std::string &what)
{
    for (const row &x : rows)
        if (x.section == section && x.what == what)
            return &x;
    return nullptr;
}

// The median over the rounds of x's time over y's in the same round: the
// rows of a round run back to back, so a change in the machine's load
// between rounds falls on both.
double paired(const row &x, const row &y)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < x.samples.size() && i < y.samples.size(); ++i)
        r.push_back(x.samples[i] / y.samples[i]);
    return median(r);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Every path of the wing and row sections against the straightforward sincos
// loop (speed-up) and against the faster regular-store floor (times); in the
// thread section, every library row against the regular-store floor of its
// thread count.
std::vector<ratio> ratios(const std::vector<row> &rows)
{
    std::vector<ratio> r;
    for (const row &x : rows) {
        const bool path =
            starts_with(x.what, "library") || x.what.find(" path") != std::string::npos;
        if (!path || x.section == "tiny calls")
            continue;
        if (starts_with(x.section, "threads")) {
            const std::string th = x.what.substr(x.what.rfind(", ") + 2);
            const std::string floor = "memory floor, regular stores, " + th;
            if (const row *f = find_row(rows, x.section, floor))
                r.push_back({x.section, x.what, floor, "times", paired(x, *f)});
            continue;
        }
        const std::string base = "straightforward loop, sincos";
        if (const row *b = find_row(rows, x.section, base))
            r.push_back({x.section, x.what, base, "speed-up", paired(*b, x)});
        const row *floor = nullptr;
        for (const row &f : rows)
            if (f.section == x.section && starts_with(f.what, "memory floor") &&
                f.what.find("regular") != std::string::npos && (!floor || f.median < floor->median))
                floor = &f;
        if (floor)
            r.push_back({x.section, x.what, floor->what, "times", paired(x, *floor)});
    }
    return r;
}

// ---- Output.

std::string cpu_model()
{
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    std::string model = "unknown CPU", family, number;
    if (!f)
        return model;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        const auto value = [&] {
            std::string v = s.substr(s.find(':') + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.erase(v.begin());
            while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
                v.pop_back();
            return v;
        };
        if (s.rfind("model name", 0) == 0 && model == "unknown CPU")
            model = value();
        else if (s.rfind("cpu family", 0) == 0 && family.empty())
            family = value();
        else if (s.rfind("model\t", 0) == 0 && number.empty())
            number = value();
    }
    std::fclose(f);
    return model + " (family " + family + ", model " + number + ")";
}

// The core clock in GHz, from the time a chain of dependent integer adds
// takes (one add per cycle on every x86-64 and ARM64 core), the best of a
// few tries; 0 where no such chain is written. A stand-in for a cycle
// counter where the CPU's performance counters cannot be read (as in many
// virtual machines): cycles per pair are ns per pair times this clock, which
// is only as steady as the clock was over the run.
double core_clock_ghz()
{
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr long adds = 20'000'000; // 8 per iteration
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint64_t x = 0;
        const double t0 = now_ns();
        for (long i = 0; i < adds / 8; ++i) {
#if defined(__x86_64__)
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                         "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                         : "+r"(x));
#else
            asm volatile("add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\t"
                         "add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\t"
                         "add %0, %0, #1\n\tadd %0, %0, #1"
                         : "+r"(x));
#endif
        }
        best = std::max(best, static_cast<double>(adds) / (now_ns() - t0));
    }
    return best;
#else
    return 0;
#endif
}

std::string load_average()
{
    std::FILE *f = std::fopen("/proc/loadavg", "r");
    char buf[128] = "unknown";
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            std::strcpy(buf, "unknown");
        std::fclose(f);
    }
    std::string s(buf); // the 1, 5 and 15 minute averages
    for (int field = 0, i = 0; i < static_cast<int>(s.size()); ++i)
        if (s[static_cast<std::size_t>(i)] == ' ' && ++field == 3)
            return s.substr(0, static_cast<std::size_t>(i));
    return s;
}

std::string json_escape(const std::string &s)
{
    std::string r;
    for (char c : s)
        r += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return r;
}

struct run_info {
    std::string date{}, cpu{}, load_before{}, load_after{};
    long cores = 0;
    bool avx512 = false;
    double ghz_before = 0, ghz_after = 0; // core_clock_ghz()
    double ghz() const { return 0.5 * (ghz_before + ghz_after); }
};

void print_json(const run_info &info, const options &o, const std::vector<row> &rows,
                const std::vector<ratio> &rs)
{
    std::printf("{\"date\": \"%s\", \"cpu\": \"%s\", \"cores\": %ld, \"avx512\": %s, "
                "\"rounds\": %d, \"pinned\": %d, \"load_before\": \"%s\", "
                "\"load_after\": \"%s\", \"core_ghz_before\": %.3f, \"core_ghz_after\": %.3f, "
                "\"rows\": [\n",
                info.date.c_str(), json_escape(info.cpu).c_str(), info.cores,
                info.avx512 ? "true" : "false", o.rounds, o.cpu, info.load_before.c_str(),
                info.load_after.c_str(), info.ghz_before, info.ghz_after);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row &x = rows[i];
        std::printf("  {\"section\": \"%s\", \"what\": \"%s\", \"unit\": \"%s\", "
                    "\"per_run\": %.0f, \"median\": %.4f, \"min\": %.4f, \"max\": %.4f}%s\n",
                    json_escape(x.section).c_str(), json_escape(x.what).c_str(), x.unit.c_str(),
                    x.per_run, x.median, x.min, x.max, i + 1 < rows.size() ? "," : "");
    }
    std::printf("], \"ratios\": [\n");
    for (std::size_t i = 0; i < rs.size(); ++i)
        std::printf("  {\"section\": \"%s\", \"what\": \"%s\", \"against\": \"%s\", "
                    "\"kind\": \"%s\", \"value\": %.4f}%s\n",
                    json_escape(rs[i].section).c_str(), json_escape(rs[i].what).c_str(),
                    json_escape(rs[i].against).c_str(), rs[i].kind.c_str(), rs[i].value,
                    i + 1 < rs.size() ? "," : "");
    std::printf("]}\n");
}

void print_text(const run_info &info, const options &o, const std::vector<row> &rows,
                const std::vector<ratio> &rs)
{
    std::printf("%s, %s, medians of %d rounds; load average %s before, %s after\n",
                info.date.c_str(), info.cpu.c_str(), o.rounds, info.load_before.c_str(),
                info.load_after.c_str());
    if (info.ghz() > 0)
        std::printf("core clock %.2f GHz before, %.2f after (timed chains of dependent adds); "
                    "cycles are ns times their mean\n",
                    info.ghz_before, info.ghz_after);
    std::string sec;
    const auto print_ratios = [&](const std::string &section) {
        bool first = true;
        for (const ratio &x : rs) {
            if (x.section != section)
                continue;
            if (first)
                std::printf("  ratios:\n");
            first = false;
            if (x.kind == "speed-up")
                std::printf("    %-46s %6.2fx speed-up over the %s\n", x.what.c_str(), x.value,
                            x.against.c_str());
            else
                std::printf("    %-46s %6.2f times the %s\n", x.what.c_str(), x.value,
                            x.against.c_str());
        }
    };
    for (const row &x : rows) {
        if (x.section != sec) {
            if (!sec.empty())
                print_ratios(sec);
            std::printf("\n%s\n", (sec = x.section).c_str());
        }
        std::printf("  %-48s %10.3f %s  (min %.3f, max %.3f)", x.what.c_str(), x.median,
                    x.unit.c_str(), x.min, x.max);
        if (x.unit == "ns/pair" && info.ghz() > 0 && !starts_with(x.section, "threads"))
            std::printf("  %5.1f cycles/pair", x.median * info.ghz());
        std::printf("\n");
    }
    print_ratios(sec);
}

// Returns 0 and fills `o`, or the exit status: 0 for --help, 2 for a bad option.
int parse_options(int argc, char **argv, options &o, bool &stop)
{
    stop = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            o.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc)
            o.cpu = std::atoi(argv[++i]);
        else if (a == "--json")
            o.json = true;
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
        else if (a == "--row" && i + 1 < argc)
            o.row = argv[++i];
        else {
            const bool help = a == "--help" || a == "-h";
            std::fprintf(
                help ? stdout : stderr,
                "usage: bench [--rounds N] [--cpu C] [--json] [--only WORD] [--row WORD]\n");
            stop = true;
            return help ? 0 : 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    bool stop;
    if (const int status = parse_options(argc, argv, o, stop); stop)
        return status;
    const char *why = nullptr;
    const sdpminf_unsteady_subsonic_fn fn = load_routine(SDPMINF_LIBRARY_FILE, &why);
    if (!fn) {
        std::fprintf(stderr, "cannot load %s: %s\n", SDPMINF_LIBRARY_FILE, why);
        return 1;
    }
    void *routine;
    std::memcpy(&routine, &fn, sizeof routine);
    const auto supported = [](const char *name) {
        const sdpminf::target_info *t = sdpminf::find_target(name);
        return t && t->supported();
    };
    const machine m{routine, supported("avx512"), sdpminf::active_target().name};
    run_info info;
    info.load_before = load_average();
    info.cores = sysconf(_SC_NPROCESSORS_ONLN);
    info.avx512 = m.has512;

    std::vector<row> all;
    const auto append = [&](std::vector<row> rows) {
        all.insert(all.end(), std::make_move_iterator(rows.begin()),
                   std::make_move_iterator(rows.end()));
    };
    pin_to(o.cpu); // the single-thread sections
    info.ghz_before = core_clock_ghz();
    append(wing_section(m, o));
    for (int panels : {1, 2, 4})
        append(panel_rows_section(m, o, panels));
    append(tiny_calls_section(m, o));
    append(threads_section(m, o));
    if (all.empty()) {
        std::fprintf(stderr, "no row matches\n");
        return 2;
    }

    char date[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&t));
    info.date = date;
    info.cpu = cpu_model();
    pin_to(o.cpu);
    info.ghz_after = core_clock_ghz();
    info.load_after = load_average();
    const std::vector<ratio> rs = ratios(all);
    if (o.json)
        print_json(info, o, all, rs);
    else
        print_text(info, o, all, rs);
    return 0;
}
