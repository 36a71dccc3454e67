#include "app/version_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace vrx::app {
namespace {

struct ValueCase {
  std::string text;
  uint32_t value;
};

class VersionValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(VersionValueTest, CombinesUpToThreeNumbers) {
  EXPECT_EQ(VersionValue(GetParam().text), GetParam().value)
      << "version \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionValueTest,
    testing::Values(ValueCase{"3.1.5", 30105}, ValueCase{"2.0.12", 20012}, ValueCase{"3.1", 301},
                    ValueCase{"", 0}, ValueCase{"3.08.1", 30000}, ValueCase{"R3.1.5", 301},
                    ValueCase{"3.1.100", 30200}, ValueCase{"3.2.0", 30200},
                    ValueCase{"0x10.1.2", 160102},          // hex, as the C library reads it
                    ValueCase{"010.1.2", 80102},            // a leading zero means octal
                    ValueCase{" 3.1.5", 30105},             // leading blanks are skipped
                    ValueCase{"3.1.5.9", 30105},            // a fourth number is not read
                    ValueCase{"-1", 4294967295u},           // a minus sign negates in 32 bits
                    ValueCase{"99999999999", 4294967295u},  // saturates
                    ValueCase{"0x", 0}));

struct GateCase {
  std::string device;
  std::string minimum;
  UpgradePhaseValue phase;
};

class VersionGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(VersionGateTest, ChoosesThePhase) {
  const GateCase& c = GetParam();
  EXPECT_EQ(DecideUpgradePhase(c.device, c.minimum), c.phase)
      << "device \"" << c.device << "\" minimum \"" << c.minimum << "\"";
}

constexpr auto kTarget = UpgradePhaseValue::Target;
constexpr auto kTransition = UpgradePhaseValue::Transition;

INSTANTIATE_TEST_SUITE_P(
    Decisions, VersionGateTest,
    testing::Values(GateCase{"3.1.5", "3.1.5", kTarget},          // a tie goes direct
                    GateCase{"3.1.4", "3.1.5", kTransition},      //
                    GateCase{"3.2.0(NT)", "3.1.5", kTransition},  // "(NT" always transitions
                    GateCase{"3.1", "3.0.1", kTransition},        // 301 against 30001
                    GateCase{"3.1.100", "3.2.0", kTarget},        // the same value
                    GateCase{"0.0.1", "", kTarget},               // empty minimum lifts everything
                    GateCase{"-5", "", kTransition},              // ...but a negative value
                    GateCase{"3.1.5 (nt)", "3.1.5", kTarget}));   // letter case counts

TEST(ReadVersionNumberTest, ConsumesNothingWithoutADigit) {
  std::size_t consumed = 99;
  EXPECT_EQ(ReadVersionNumber(".5", consumed), 0u);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(ReadVersionNumber("  -", consumed), 0u);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(ReadVersionNumber("08", consumed), 0u);  // octal stops at the 8
  EXPECT_EQ(consumed, 1u);
}

}  // namespace
}  // namespace vrx::app
