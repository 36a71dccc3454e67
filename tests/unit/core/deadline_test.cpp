#include "core/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/named_case.h"

namespace vrx {
namespace {

using test::PrintTo;

struct ReadingCase {
  const char* name;
  uint32_t at;
  uint32_t now;
  bool reached;
  uint32_t left;
};

class DeadlineReading : public testing::TestWithParam<ReadingCase> {};

TEST_P(DeadlineReading, ReachedAndLeftAcrossTheWrap) {
  const ReadingCase& c = GetParam();
  const Deadline deadline(c.at);
  EXPECT_EQ(deadline.Reached(c.now), c.reached);
  EXPECT_EQ(deadline.Left(c.now), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadlineReading,
    testing::Values(ReadingCase{"Ahead", 1000, 400, false, 600},
                    ReadingCase{"AtTheMoment", 1000, 1000, true, 0},
                    ReadingCase{"Passed", 1000, 1001, true, 0},
                    ReadingCase{"AheadAcrossTheWrap", 5, 0xFFFFFFF6u, false, 15},
                    ReadingCase{"PassedAcrossTheWrap", 0xFFFFFFF6u, 5, true, 0},
                    ReadingCase{"LongPassed", 1000, 1000 + 0x7FFFFFFFu, true, 0},
                    ReadingCase{"FarthestAhead", 0x7FFFFFFFu + 1000, 1000, false, 0x7FFFFFFFu}),
    test::RowName());

struct OrderCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  bool before;
};

class DeadlineOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(DeadlineOrder, BeforeAcrossTheWrap) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(Deadline(c.first).Before(Deadline(c.second)), c.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadlineOrder,
                         testing::Values(OrderCase{"Earlier", 10, 20, true},
                                         OrderCase{"Later", 20, 10, false},
                                         OrderCase{"Same", 10, 10, false},
                                         OrderCase{"EarlierAcrossTheWrap", 0xFFFFFFF0u, 3, true},
                                         OrderCase{"LaterAcrossTheWrap", 3, 0xFFFFFFF0u, false}),
                         test::RowName());

TEST(Deadline, AfterCountsFromTheReadingAcrossTheWrap) {
  const Deadline deadline = Deadline::After(0xFFFFFF00u, 0x200);
  EXPECT_EQ(deadline.At(), 0x100u);
  EXPECT_FALSE(deadline.Reached(0xFFFFFFFFu));
  EXPECT_EQ(deadline.Left(0xFFFFFFFFu), 0x101u);
  EXPECT_TRUE(deadline.Reached(0x100u));
}

}  // namespace
}  // namespace vrx
