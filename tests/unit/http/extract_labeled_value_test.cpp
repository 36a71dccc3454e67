/*
 * Checks pulling a value out of an HTML page by the label in front of it. The search goes from the
 * label to the next '>', passes over tags that follow directly, and copies text up to the next '<'
 * or the end. A missing label or '>' gives null and leaves the field alone, while an empty value
 * is still a find.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "http/response_text.h"
#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

// Put in the field beforehand, so a failed search can be told from one that found an empty value.
constexpr const char* kUntouched = "old value";

struct ExtractCase {
  const char* name;
  std::string text;
  const char* label;
  // Characters without the NUL, so the field needs limit + 1 bytes.
  int limit;
  bool found;
  std::string expected;  // the field afterwards
};

// In EmptyCellTakesNextText the tags </td><td></td></tr> follow each other without text, so the
// value is "next" from beyond the row. Text between the label and the first '>' is lost: "Label:
// 1.2.3<br>after" gives "after".
std::vector<ExtractCase> ExtractCases() {
  const std::string longValue(200, 'v');
  return {
      {"TableCells", "<tr><td>Product Name:</td><td>VRX-2</td></tr>", "Product Name:", 127, true,
       "VRX-2"},
      {"SeveralTagsInARow", "<td><b>MAC Address:</b></td><td><font size=2><b>00:11</b>",
       "MAC Address:", 127, true, "00:11"},
      {"TextBetweenTagsIsKept", "Label:</td>\n  <td>x</td>", "Label:", 127, true, "\n  "},
      {"EntitiesAndBlanksKept", "Label:</td><td> a&amp;b\t</td>", "Label:", 127, true,
       " a&amp;b\t"},
      {"EmptyCellTakesNextText", "Label:</td><td></td></tr>next<br>", "Label:", 127, true, "next"},
      {"EmptyCellAtEnd", "Label:</td><td></td>", "Label:", 127, true, ""},
      {"ValueToEndOfText", "Label:</td><td>tail", "Label:", 127, true, "tail"},
      {"GreaterThanAtEnd", "Label:>", "Label:", 127, true, ""},
      {"ValueBehindLabelIsSkipped", "Label: 1.2.3<br>after", "Label:", 127, true, "after"},
      {"NoGreaterThan", "Label: value", "Label:", 127, false, kUntouched},
      {"NoGreaterThanAfterTags", "Label:</td><", "Label:", 127, false, kUntouched},
      {"LabelMissing", "<td>Other:</td><td>x</td>", "Label:", 127, false, kUntouched},
      {"LabelLetterCase", "<td>product name:</td><td>x</td>", "Product Name:", 127, false,
       kUntouched},
      {"LabelTwiceFirstWins", "Label:</td><td>first</td>Label:</td><td>second</td>", "Label:", 127,
       true, "first"},
      {"LongValueCut", "Label:</td><td>" + longValue + "</td>", "Label:", 127, true,
       longValue.substr(0, 127)},
      {"ExactlyTheLimit", "Label:</td><td>" + longValue.substr(0, 127) + "</td>", "Label:", 127,
       true, longValue.substr(0, 127)},
      {"SmallLimit", "Label:</td><td>abcdef</td>", "Label:", 3, true, "abc"},
      {"ZeroLimit", "Label:</td><td>abcdef</td>", "Label:", 0, true, ""},
  };
}

class ExtractTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTest, CopiesTheValueAfterTheTags) {
  const ExtractCase& c = GetParam();
  // Guard bytes behind the field catch a copy past its end.
  char storage[256 + 16];
  std::memset(storage, '#', sizeof storage);
  char* field = storage;
  std::strcpy(field, kUntouched);
  char* result = ExtractLabeledValue(c.text.c_str(), c.label, field, c.limit);
  // On success the function returns the field it was given, not a place in the page.
  EXPECT_EQ(result, c.found ? field : nullptr);
  EXPECT_EQ(std::string(field), c.expected);
  // A field of limit + 1 bytes: nothing may land behind it.
  std::size_t fieldSize =
      std::max<std::size_t>(static_cast<std::size_t>(c.limit) + 1, std::strlen(kUntouched) + 1);
  // Starts behind the old text where that is longer than the field: for limit 3 at max(4, 10) =
  // 10, as the first ten bytes no longer hold '#'.
  for (std::size_t i = fieldSize; i < sizeof storage; ++i) {
    ASSERT_EQ(storage[i], '#') << "byte " << i << " overwritten";
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, ExtractTest, testing::ValuesIn(ExtractCases()), test::RowName());

}  // namespace
}  // namespace vrx::http
