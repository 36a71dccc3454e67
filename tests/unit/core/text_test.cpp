// The ASCII helpers for device text: only A-Z fold, only space, tab, CR and LF are blanks.

#include "core/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vrx {
namespace {

TEST(Trimmed, DropsBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {" \t\r\n", ""},
                                         {"VRX-0712", "VRX-0712"},
                                         {"\r\n VRX 0712\t ", "VRX 0712"},
                                         {"\t3.1.5\n", "3.1.5"},
                                         // A vertical tab or form feed is kept.
                                         {"\v3.1.5\f", "\v3.1.5\f"}}) {
    EXPECT_EQ(Trimmed(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

TEST(NoCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;       // EqualsNoCase(a, b)
    bool startsWith;  // StartsWithNoCase(a, b)
  };
  for (const Case& c : std::vector<Case>{
           {"MD5-sess", "md5-SESS", true, true},
           {"auth", "auth-int", false, false},
           {"auth-int", "AUTH", false, true},
           {"Basic realm=\"x\"", "basic", false, true},
           {"", "", true, true},
           {"x", "", false, true},
           // Characters 0x20 apart that are not letters stay different.
           {"@[\\]^", "`{|}~", false, false},
           // Bytes above 127 are not letters of any locale here.
           {"\xC4", "\xE4", false, false},
       }) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.startsWith) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vrx
