// Index arithmetic where a 32-bit product would overflow. No matrix of more
// than 2^31 - 1 elements fits in a test's memory, so the index functions the
// traversal uses are checked directly.
#include <gtest/gtest.h>

#include <cstdint>

#include "kernel.h"

using sdpminf::grid_count;
using sdpminf::receiving_index;
using sdpminf::row_start;

TEST(Index, GridCountsOfZeroOrLessAreEmpty)
{
    struct {
        int m, n;
        std::int64_t want;
    } const cases[] = {{0, 5, 0},
                       {5, 0, 0},
                       {-1, 5, 0},
                       {5, -1, 0},
                       {-3, -4, 0},
                       {1, 1, 1},
                       {3, 7, 21},
                       {65536, 65536, std::int64_t{1} << 32},
                       {2147483647, 2, 4294967294LL}};
    for (const auto &c : cases)
        EXPECT_EQ(grid_count(c.m, c.n), c.want) << c.m << " x " << c.n;
}

TEST(Index, OffsetsPastThe32BitRangeDoNotWrap)
{
    // Receiving point (i, j) of a 50,000 x 60,000 grid: q passes 2^31.
    const std::int64_t q = receiving_index(49999, 59999, 60000);
    EXPECT_EQ(q, 2999999999LL);
    EXPECT_GT(q, INT32_MAX);
    // Its row in a matrix of 1,000 panels starts past 2^41.
    EXPECT_EQ(row_start(q, 1000), 2999999999000LL);
    // A receiving index within 32 bits whose offset alone passes 2^31 - 1:
    // 46,341 points against 46,341 panels (46,341^2 > 2^31).
    const std::int64_t last = receiving_index(0, 46340, 46341);
    EXPECT_EQ(row_start(last, grid_count(1, 46341)), 2147441940LL);
    EXPECT_GT(row_start(last, grid_count(1, 46341)) + 46340, INT32_MAX);
}
