#include "app/model_table.h"

#include <gtest/gtest.h>

#include "support/named_case.h"

#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "support/test_header.h"

namespace vrx::app {
namespace {

using namespace std::string_view_literals;
using vrx::test::PrintTo;

struct ModelCase {
  const char* name;
  std::string_view tag;  // bytes at the start of the header, NULs included
  const char* displayName;
  int32_t phoneVariant;
};

class IdentifyModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(IdentifyModelTest, PicksTheFirstMatchingRow) {
  const ModelCase& c = GetParam();
  // The filler after the tag is not NUL: a tag "continues" unless the case puts a NUL in it.
  std::vector<uint8_t> header = testing_support::MakeImage(c.tag, "3.1.5\0"sv);
  ModelIdentity model =
      IdentifyModel(std::span<const uint8_t, kFirmwareHeaderSize>(header.data(), header.size()));
  EXPECT_STREQ(model.displayName, c.displayName);
  EXPECT_EQ(model.phoneVariant, c.phoneVariant);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentifyModelTest,
    testing::Values(
        // Every row of the table, as the maker writes the tags.
        ModelCase{"Row1", "vrx0730\0"sv, "VRX-0730", 0},
        ModelCase{"Row2", "vrx0710\0"sv, "VRX-0700/0710", 0},
        ModelCase{"Row3", "vrx0701\0"sv, "VRX-0701", 0},
        ModelCase{"Row4Phone", "morvel\0"sv, "VRX-0650", 1},
        ModelCase{"Row5", "vrx0720\0"sv, "VRX-0720", 0},
        ModelCase{"Row6", "vrx0712\0"sv, "VRX-0712", 0},
        // Letter case does not count, and text after the compared characters is ignored.
        ModelCase{"UpperCaseWithTrailingText", "VRX0730-build17\0"sv, "VRX-0730", 0},
        ModelCase{"MixedCase", "vRx0712\0"sv, "VRX-0712", 0},
        ModelCase{"PhoneTagUpperCase", "MORVEL\0"sv, "VRX-0650", 1},
        ModelCase{"PhoneTagWithTrailingText", "morvel_ht\0"sv, "VRX-0650", 1},
        ModelCase{"PhoneTagRunningIntoFiller", "Morvel"sv, "VRX-0650", 1},
        ModelCase{"SevenCharTagRunningIntoFiller", "vrx0701"sv, "VRX-0701", 0},
        // A tag ending before the compared length matches nothing.
        ModelCase{"ShortTag", "vrx07\0"sv, "ODM-Product", 0},
        ModelCase{"SixOfSevenCharacters", "vrx071\0"sv, "ODM-Product", 0},
        ModelCase{"PhoneTagCutShort", "morve\0"sv, "ODM-Product", 0},
        ModelCase{"NulInsideTag",
                  "vrx0\0"
                  "712"sv,
                  "ODM-Product", 0},
        ModelCase{"EmptyTag", "\0"sv, "ODM-Product", 0},
        // Only letters fold: a digit must not match the byte 0x20 below it ('0' - 0x20 = 0x10).
        ModelCase{"DigitWithCaseBitCleared",
                  "vrx\x10"
                  "730\0"sv,
                  "ODM-Product", 0},
        ModelCase{"TagNotAtOffsetZero", " vrx0712\0"sv, "ODM-Product", 0},
        ModelCase{"UnknownTag", "abc1234\0"sv, "ODM-Product", 0}),
    vrx::test::RowName());

struct MappedCase {
  const char* name;
  std::string_view tag;
  const char* displayName;
  int32_t phoneVariant;
  std::vector<std::string_view> acceptedNames;
};

class MappedModelTest : public testing::TestWithParam<MappedCase> {};

// The image is identified once, when it is mapped: what the record keeps and what the mapping
// returns (the guards' names) are one identification.
TEST_P(MappedModelTest, RecordAndReturnedIdentityAgree) {
  const MappedCase& c = GetParam();
  std::vector<uint8_t> image = testing_support::MakeImage(c.tag, "3.1.5\0"sv, 512);
  FirmwareImage firmware;
  const ModelIdentity model = MapFirmwareImage(firmware, image);
  EXPECT_STREQ(firmware.displayName, c.displayName);
  EXPECT_STREQ(model.displayName, c.displayName);
  EXPECT_EQ(firmware.phoneVariant, c.phoneVariant);
  EXPECT_EQ(model.phoneVariant, c.phoneVariant);
  EXPECT_EQ(std::vector<std::string_view>(model.acceptedNames.begin(), model.acceptedNames.end()),
            c.acceptedNames);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappedModelTest,
    testing::Values(
        MappedCase{"TwoNames", "vrx0710\0"sv, "VRX-0700/0710", 0, {"VRX-0700", "VRX-0710"}},
        MappedCase{"Phone", "morvel\0"sv, "VRX-0650", 1, {"VRX-0650"}},
        MappedCase{"Unknown", "abc1234\0"sv, "ODM-Product", 0, {}}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::app
