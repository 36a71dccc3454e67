/*
 * Checks copying text into fixed-size character fields and reading it back. The copy must cut what
 * does not fit, end with a NUL, return the number of characters copied, and leave the rest of the
 * field as it was. The table runs over sizes and sources, and the single tests cover a capacity of
 * zero, the array overload and fields without a NUL.
 */
#include "core/bounded_copy.h"

#include <gtest/gtest.h>

#include "support/named_case.h"

#include <string>

namespace vrx {
namespace {

struct CopyCase {
  const char* name;
  // Counts the NUL: a capacity of 4 holds "abc".
  std::size_t capacity;
  std::string source;
  std::string expected;  // the field's text afterwards
};

class CopyBoundedTest : public testing::TestWithParam<CopyCase> {};

// The destination sits between guard bytes, so a write past the capacity or before the field
// shows up even where the sanitizer cannot see it.
TEST_P(CopyBoundedTest, CopiesAtMostCapacityMinusOneAndTerminates) {
  const CopyCase& c = GetParam();
  constexpr char kGuard = '#';
  // One guard byte on each side: with capacity 4 the buffer has 6 bytes and the field takes bytes
  // 1 to 4.
  std::string buffer(c.capacity + 2, kGuard);
  char* field = buffer.data() + 1;

  std::size_t copied = CopyBounded(field, c.capacity, c.source);

  EXPECT_EQ(copied, c.expected.size());
  // Built from the returned length, so text behind an embedded NUL is compared too.
  EXPECT_EQ(std::string(field, copied), c.expected);
  EXPECT_EQ(field[copied], '\0');
  EXPECT_EQ(buffer.front(), kGuard);
  EXPECT_EQ(buffer.back(), kGuard);
  for (std::size_t i = copied + 1; i < c.capacity; ++i) {
    EXPECT_EQ(field[i], kGuard) << "byte " << i << " after the NUL was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CopyBoundedTest,
    testing::Values(CopyCase{"Shorter", 8, "abc", "abc"}, CopyCase{"ExactFit", 4, "abc", "abc"},
                    CopyCase{"OneTooLong", 4, "abcd", "abc"},
                    CopyCase{"MuchLonger", 5, std::string(300, 'x'), "xxxx"},
                    CopyCase{"EmptySource", 6, "", ""}, CopyCase{"CapacityOne", 1, "abc", ""},
                    CopyCase{"EmbeddedNulKept", 8, std::string("a\0b", 3), std::string("a\0b", 3)},
                    CopyCase{"FieldOf128", 128, std::string(200, 'v'), std::string(127, 'v')}),
    vrx::test::RowName());

// With no room even for the NUL, the field stays unterminated.
TEST(CopyBounded, CapacityZeroWritesNothing) {
  char field[2] = {'#', '#'};
  EXPECT_EQ(CopyBounded(field, 0, "abc"), 0u);
  EXPECT_EQ(field[0], '#');
}

TEST(CopyBounded, ArrayOverloadUsesTheArraySize) {
  char field[6] = {};
  EXPECT_EQ(CopyBounded(field, "VRX-0700/0710"), 5u);
  EXPECT_STREQ(field, "VRX-0");
}

// A full field has no NUL, so its array size must bound the read.
TEST(FieldText, StopsAtNulOrAtTheFieldEnd) {
  char terminated[8] = {'a', 'b', '\0', 'z', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(FieldText(terminated), "ab");
  char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(FieldText(full), "wxyz");
}

}  // namespace
}  // namespace vrx
