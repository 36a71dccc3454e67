/*
 * Pins the generator's first three numbers for seed 1, and checks that a generator never seeded
 * gives the same sequence, so repeatable results can rely on it.
 */
#include "core/pseudo_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace vrx {
namespace {

std::vector<int> FirstThree(PseudoRandom random) {
  return {random.Next(), random.Next(), random.Next()};
}

TEST(PseudoRandom, KnownAnswersFromSeedOne) {
  PseudoRandom random;
  random.Seed(1);
  EXPECT_EQ(FirstThree(random), (std::vector<int>{41, 18467, 6334}));
}

TEST(PseudoRandom, UnseededStartsAsSeedOne) {
  EXPECT_EQ(FirstThree(PseudoRandom{}), (std::vector<int>{41, 18467, 6334}));
}

}  // namespace
}  // namespace vrx
