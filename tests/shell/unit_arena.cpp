// The arena: unit counts, growth, the strict limit, reuse of newer areas
// and release by area; the report routines' exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fresh_shell.h"

using namespace msh;

namespace {

void fresh() {
    fresh_shell();
    init_arena();
}

TEST(Arena, UnitsPerRequest) {
    fresh();
    struct {
        unsigned bytes, units;
    } table[] = {{1, 2}, {8, 2}, {9, 3}, {16, 3}, {17, 4}, {100, 14}};
    for (auto &row : table)
        EXPECT_EQ(cell_units(getcell(row.bytes)), row.units) << row.bytes;
}

TEST(Arena, FirstGrowthIs256UnitsLargeRequestsExactly) {
    fresh();
    EXPECT_EQ(arena_units_taken(), 1u); // the end marker
    getcell(1);
    EXPECT_EQ(arena_units_taken(), 257u);
    fresh();
    getcell(256 * 8); // 256 payload units and the header
    EXPECT_EQ(arena_units_taken(), 1u + 257u);
}

TEST(Arena, LimitIsStrict) {
    // 90,000 bytes are 11,250 units; the end may not reach the limit, so
    // one unit short of it is the most a single growth can take.
    fresh();
    EXPECT_EQ(getcell((11250 - 1 - 1) * 8), nullptr);
    fresh();
    void *c = getcell((11250 - 1 - 2) * 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(arena_units_taken(), 11249u);
    EXPECT_EQ(getcell(1), nullptr);
}

TEST(Arena, NewerAreasCountAsFree) {
    fresh();
    current_area = 2;
    char *p = static_cast<char *>(getcell(16));
    current_area = 1;
    // Nobody released p, yet its area is newer than the current one.
    merge_free_cells();
    EXPECT_EQ(getcell(16), p);
}

TEST(Arena, ReleaseAreaFreesThatAreaAndNewer) {
    fresh();
    current_area = 3;
    void *keep = getcell(8);
    current_area = 4;
    void *gone = getcell(8);
    current_area = 5;
    void *gone_too = getcell(8);
    current_area = 6;
    release_area(4);
    EXPECT_EQ(cell_area(keep), 3);
    EXPECT_EQ(cell_area(gone), AREA_FREE);
    EXPECT_EQ(cell_area(gone_too), AREA_FREE);
}

TEST(Arena, ReleasedCellIsReusedFirstFit) {
    fresh();
    void *a = getcell(24);
    getcell(24);
    release_cell(a);
    EXPECT_EQ(getcell(16), a);
}

TEST(Arena, CopyTextToChosenArea) {
    fresh();
    char *c = area_copy_text("abc", AREA_BUSY);
    EXPECT_STREQ(c, "abc");
    EXPECT_EQ(cell_area(c), AREA_BUSY);
}

TEST(Arena, NumberTextSharesOneBuffer) {
    const char *a = unsigned_to_text(12);
    const char *b = unsigned_to_text(4294967295u);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "4294967295");
    EXPECT_STREQ(number_text(-1), "4294967295");
}

// The arena's algorithm written plainly (units, first fit from the next
// cell, growth, release by area, merge), to hold the shell's arena to:
// its bookkeeping for speed may not change a single result.
struct model_arena {
    struct header {
        uint32_t link;
        int32_t area;
    };
    std::vector<header> h = std::vector<header>(11250);
    uint32_t brk = 1, end = 0, next = 0;
    int current = 1;
    bool is_free(uint32_t u) const { return h[u].area > current; }
    long get(unsigned n) {
        uint32_t u = (n + 7) / 8 + 1, p = next, q = 0;
        bool found = false;
        do {
            if (is_free(p)) {
                q = h[p].link;
                while (is_free(q) && q != next) {
                    h[p].link = h[q].link;
                    q = h[p].link;
                }
                if (q - p >= u) {
                    found = true;
                    break;
                }
            }
            p = h[p].link;
        } while (p != next);
        if (!found) {
            uint32_t g = u > 256 ? u : 256;
            if (brk + g >= 11250)
                return -1;
            brk += g;
            p = end;
            h[p].area = AREA_FREE;
            q = p + g;
            h[q] = {0, AREA_BUSY};
            h[p].link = q;
            end = q;
        }
        next = p + u;
        if (next < q) {
            h[next] = {q, AREA_FREE};
            h[p].link = next;
        }
        h[p].area = current;
        return p;
    }
    void release(uint32_t c) {
        if (c < next)
            next = c;
        h[c].area = AREA_FREE;
    }
    void release_area(int a) {
        for (uint32_t p = 0; p != end; p = h[p].link)
            if (h[p].area >= a)
                h[p].area = AREA_FREE;
    }
    void merge() {
        uint32_t last = next;
        bool any = false;
        for (uint32_t p = 0; p != end; p = h[p].link) {
            if (!is_free(p))
                continue;
            uint32_t q;
            while ((q = h[p].link) != end && is_free(q))
                h[p].link = h[q].link;
            last = p;
            any = true;
        }
        if (any)
            next = last;
    }
};

TEST(Arena, EveryResultIsTheAlgorithms) {
    char *base = nullptr;
    model_arena m;
    // Busy cells of transient areas, and permanent ones (area 0), which
    // fill the ring as variables do.
    std::vector<uint32_t> live, kept;
    int full = 0, fills = 0;
    srand(12);
    for (int step = 0; step < 300000; step++) {
        if (step == 0 || full == 20) {
            // Start over whenever the ring has been full for a while.
            fresh();
            base = static_cast<char *>(getcell(1)) - 8; // the first cell is unit 0
            m = model_arena();
            ASSERT_EQ(m.get(1), 0);
            live = {0};
            kept.clear();
            fills += full != 0;
            full = 0;
        }
        int op = rand() % 100;
        if (op < 55) {
            unsigned n = rand() % 8 ? 1 + rand() % 40 : 1 + rand() % 3000;
            void *c = getcell(n);
            long u = m.get(n);
            ASSERT_EQ(c ? (static_cast<char *>(c) - base) / 8 - 1 : -1, u) << step;
            if (c)
                live.push_back(uint32_t(u));
            else
                full++;
        } else if (op < 62 && !live.empty()) {
            std::vector<uint32_t> &from = op < 61 || kept.empty() ? live : kept;
            size_t i = rand() % from.size();
            release_cell(base + 8 * (from[i] + 1));
            m.release(from[i]);
            from[i] = from.back();
            from.pop_back();
        } else if (op < 75 && !live.empty()) {
            size_t i = rand() % live.size();
            int a = rand() % 2 ? 0 : rand() % 4 ? 1 + rand() % 7 : 250 + rand() % 10;
            set_cell_area(base + 8 * (live[i] + 1), a);
            m.h[live[i]].area = a;
            if (a == 0) {
                kept.push_back(live[i]);
                live[i] = live.back();
                live.pop_back();
            }
        } else if (op < 85) {
            // Areas rise and fall as nodes nest, also past the last slot.
            int a = rand() % 4 ? 1 + rand() % 7 : 250 + rand() % 10;
            current_area = m.current = a;
        } else if (op < 97) {
            int a = rand() % 4 ? 1 + rand() % 8 : 250 + rand() % 10;
            release_area(a);
            m.release_area(a);
        } else {
            merge_free_cells();
            m.merge();
        }
        // Only busy cells may be released or moved (free ones may have
        // been absorbed by now).
        for (size_t i = live.size(); i-- > 0;) {
            if (m.is_free(live[i])) {
                live[i] = live.back();
                live.pop_back();
            }
        }
        if (step % 500 == 0 || op >= 85) {
            for (uint32_t p = 0; p != m.end; p = m.h[p].link) {
                ASSERT_EQ(cell_area(base + 8 * (p + 1)), m.h[p].area) << step << " unit " << p;
                ASSERT_EQ(cell_units(base + 8 * (p + 1)), m.h[p].link - p) << step;
            }
        }
        if (step % 500 == 0) {
            ASSERT_TRUE(arena_index_agrees()) << step;
        }
    }
    EXPECT_GT(fills, 10); // the ring filled up again and again
}

// The same judge on sequences shaped as the shell makes them: areas nest
// and each level releases its own before it returns (so that no cell is of
// an area newer than the current one, and long searches go on through the
// set of released cells), words and tree cells are taken and dropped,
// values move to the permanent area and are replaced, and each command
// cycle releases area 1 and merges. Now and then a level returns without
// releasing (newer cells about) and the walk runs instead, on the same
// cells.
struct nested_run {
    int fills = 0, failures = 0, checks = 0, turns = 0;
    unsigned gets = 0, indexed = 0;
};

void judge_nested(nested_run &r, unsigned seed) {
    char *base = nullptr;
    model_arena m;
    struct cell {
        uint32_t unit;
        int area;
    };
    std::vector<cell> live;
    std::vector<uint32_t> kept;
    int full = 0;
    int &fills = r.fills, &failures = r.failures, &checks = r.checks;
    unsigned &gets = r.gets, &indexed = r.indexed;
    bool kept_before = arena_keeps_released();
    srand(seed);
    auto compare_cells = [&](int step) {
        for (uint32_t p = 0; p != m.end; p = m.h[p].link) {
            ASSERT_EQ(cell_area(base + 8 * (p + 1)), m.h[p].area) << step << " unit " << p;
            ASSERT_EQ(cell_units(base + 8 * (p + 1)), m.h[p].link - p) << step << " unit " << p;
        }
        ASSERT_TRUE(arena_index_agrees()) << step;
        checks++;
    };
    auto start_over = [&]() {
        fresh();
        base = static_cast<char *>(getcell(1)) - 8;
        m = model_arena();
        ASSERT_EQ(m.get(1), 0);
        live.clear();
        kept = {0};
        set_cell_area(base + 8, 0);
        m.h[0].area = 0;
        full = 0;
    };
    auto drop_dead = [&]() {
        // Cells of areas released or free by now are no longer anybody's.
        for (size_t i = live.size(); i-- > 0;) {
            if (m.h[live[i].unit].area == AREA_FREE || m.is_free(live[i].unit)) {
                live[i] = live.back();
                live.pop_back();
            }
        }
    };
    start_over();
    for (int step = 0; step < 200000; step++) {
        if (full >= 30) {
            fills++;
            start_over();
        }
        int op = rand() % 100;
        if (op < 50) {
            // Words are small; here-document bodies, vectors and long
            // values are not.
            int r = rand() % 16;
            unsigned n = r < 12 ? 1 + rand() % 24 : r < 15 ? 25 + rand() % 200 : 200 + rand() % 4000;
            unsigned before = arena_indexed_searches();
            void *c = getcell(n);
            long u = m.get(n);
            gets++;
            indexed += arena_indexed_searches() - before;
            ASSERT_EQ(c ? (static_cast<char *>(c) - base) / 8 - 1 : -1, u) << step;
            if (c)
                live.push_back({uint32_t(u), m.current});
            else
                failures++, full++;
        } else if (op < 60 && !live.empty()) {
            // A value made permanent (a variable's text).
            size_t i = rand() % live.size();
            set_cell_area(base + 8 * (live[i].unit + 1), 0);
            m.h[live[i].unit].area = 0;
            kept.push_back(live[i].unit);
            live[i] = live.back();
            live.pop_back();
        } else if (op < 63 && kept.size() > 1) {
            // A permanent value replaced: its old text is released.
            size_t i = 1 + rand() % (kept.size() - 1);
            release_cell(base + 8 * (kept[i] + 1));
            m.release(kept[i]);
            kept[i] = kept.back();
            kept.pop_back();
        } else if (op < 70 && !live.empty()) {
            // A saved environment level or a word block dropped at once.
            size_t i = rand() % live.size();
            release_cell(base + 8 * (live[i].unit + 1));
            m.release(live[i].unit);
            live[i] = live.back();
            live.pop_back();
        } else if (op < 82 && m.current < 40) {
            current_area = ++m.current; // a node starts
        } else if (op < 96 && m.current > 1) {
            // A node ends: its area goes, except now and then (newer cells
            // are left about until the next release).
            if (rand() % 12) {
                release_area(m.current);
                m.release_area(m.current);
            }
            current_area = --m.current;
            drop_dead();
        } else if (op >= 96) {
            // The next command cycle.
            current_area = m.current = 1;
            release_area(1);
            m.release_area(1);
            merge_free_cells();
            m.merge();
            drop_dead();
            compare_cells(step);
        }
        if (step % 31 == 0) {
            compare_cells(step);
        }
        if (arena_keeps_released() != kept_before) {
            kept_before = !kept_before;
            r.turns++;
        }
    }
}

TEST(Arena, EveryResultIsTheAlgorithmsWhenAreasNest) {
    // With the released cells always kept, never, and as the shell keeps
    // them (taken up and given up as the searches go).
    for (int mode : {1, 0, -1}) {
        arena_keep_released(mode);
        nested_run r;
        judge_nested(r, 34);
        arena_keep_released(-1);
        EXPECT_GT(r.fills, 5) << mode;      // the ring filled up again and again
        EXPECT_GT(r.failures, 50) << mode;  // and requests failed where the algorithm's do
        EXPECT_GT(r.checks, 5000) << mode;
        EXPECT_LT(r.indexed, r.gets) << mode; // searches walked
        if (mode == 1) {
            EXPECT_GT(r.indexed, r.gets / 10); // and went on through the released cells
        } else if (mode == 0) {
            EXPECT_EQ(r.indexed, 0u);
        } else {
            EXPECT_GT(r.indexed, 0u);
            EXPECT_GE(r.turns, 2); // taken up and given up again
        }
    }
}

TEST(ArenaDeath, OutOfStringSpaceEndsNonInteractiveShell) {
    EXPECT_EXIT(
        {
            fresh();
            while (getcell(4096)) {
            }
            alloc_space(4096);
        },
        testing::ExitedWithCode(255), "^out of string space\n$");
}

TEST(ArenaDeath, TextThatCannotBeCopiedEndsTheCommand) {
    // An empty text in place of the copy would let the command run with a
    // word silently lost.
    EXPECT_EXIT(
        {
            fresh();
            while (getcell(8)) {
            }
            area_copy_text("word", current_area);
            _exit(0);
        },
        testing::ExitedWithCode(255), "^out of string space\n$");
}

TEST(ArenaDeath, EmptyWarningPrintsNewlineOnly) {
    EXPECT_EXIT(
        {
            fresh();
            exit_status = 7;
            shell_warning("");
            _exit(exit_status);
        },
        testing::ExitedWithCode(7), "^\n$");
}

} // namespace
