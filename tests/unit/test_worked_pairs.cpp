// The worked pairs (worked_pairs.txt) on every compiled target, and the table
// docs/physics.md shows against the pair it works out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "worked_pairs.h"

namespace {

std::vector<worked_pair> read_pairs()
{
    std::vector<worked_pair> pairs(WORKED_PAIRS_MAX);
    const int n = worked_pairs_read(SDPMINF_WORKED_PAIRS_FILE, pairs.data(), WORKED_PAIRS_MAX);
    pairs.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return pairs;
}

TEST(WorkedPairs, EveryTargetWritesTheirBits)
{
    const std::vector<worked_pair> pairs = read_pairs();
    ASSERT_FALSE(pairs.empty());
    for (const sdpminf::target_info &t : sdpminf::targets()) {
        if (!t.supported())
            continue;
        for (const worked_pair &w : pairs) {
            double out[SDPMINF_OUTPUTS];
            t.run(sdpminf::routine_args(worked_pair_slots(&w, out)));
            EXPECT_EQ(worked_pair_misses(&w, out, t.name), 0) << t.name << ", pair " << w.name;
        }
    }
}

// s with each minus sign U+2212 as '-'.
std::string ascii_minus(const std::string &s)
{
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\xe2\x88\x92") == 0) {
            r += '-';
            i += 2;
        } else {
            r += s[i];
        }
    }
    return r;
}

// The rows "| `src_re` | 0.8775825618903728 |" of the worked pair's table,
// must hold the bits of the pair named physics.
TEST(WorkedPairs, PhysicsDocumentShowsThePairNamedPhysics)
{
    const std::vector<worked_pair> pairs = read_pairs();
    const worked_pair *physics = nullptr;
    for (const worked_pair &w : pairs)
        if (std::string(w.name) == "physics")
            physics = &w;
    ASSERT_NE(physics, nullptr) << "no pair named physics in " << SDPMINF_WORKED_PAIRS_FILE;
    std::ifstream doc(SDPMINF_PHYSICS_DOC);
    ASSERT_TRUE(doc) << SDPMINF_PHYSICS_DOC;
    std::string line;
    bool in_pair = false;
    int rows = 0;
    while (std::getline(doc, line)) {
        in_pair = in_pair || line.find("**A worked pair.**") != std::string::npos;
        if (!in_pair || line.rfind("  | `", 0) != 0)
            continue;
        line = ascii_minus(line);
        const auto name_end = line.find('`', 5);
        const std::string name = line.substr(5, name_end - 5);
        const double value = std::strtod(line.c_str() + line.find('|', name_end) + 1, nullptr);
        ASSERT_LT(rows, SDPMINF_OUTPUTS) << "more rows than outputs: " << line;
        EXPECT_EQ(name, sdpminf_output_name(rows));
        EXPECT_EQ(digest_bits(value), physics->bits[rows])
            << name << ": the document shows " << value << ", the pair's bits are " << std::hex
            << physics->bits[rows];
        ++rows;
    }
    EXPECT_EQ(rows, SDPMINF_OUTPUTS)
        << "the document's table of the worked pair has " << rows << " rows";
}

} // namespace
