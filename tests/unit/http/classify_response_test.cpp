#include <gtest/gtest.h>

#include <string>

#include "core/bounded_copy.h"
#include "http/http_exchange.h"
#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

struct ClassifyCase {
  const char* name;
  std::string text;
  int expected;
  const char* realmAfter;  // the record's realm afterwards ("" when untouched)
};

const std::string kChallenge =
    "WWW-Authenticate: Digest realm=\"VRX\", nonce=\"abc123\", qop=\"auth\"\r\n";

std::vector<ClassifyCase> ClassifyCases() {
  return {
      {"Ok", "HTTP/1.1 200 OK\r\n\r\n", 0, ""},
      {"OnlyThreeDigitsCompared", "HTTP/1.1 2001 Odd\r\n", 0, ""},
      {"AnySeparatorAfterVersion", "HTTP/1.1X200 OK\r\n", 0, ""},
      {"BlanksAndTabsBeforeStatus", "HTTP/1.1 \t \t200 OK\r\n", 0, ""},
      {"SeparatorIsNotABlankSkip", "HTTP/1.1\t\t\t401\r\n" + kChallenge, 1, "VRX"},
      {"OtherVersion", "HTTP/1.0 200 OK\r\n", -1, ""},
      {"VersionLetterCase", "http/1.1 200 OK\r\n", -1, ""},
      {"Empty", "", -1, ""},
      {"ShortVersion", "HTTP/1.", -1, ""},
      {"VersionAlone", "HTTP/1.1", -2, ""},
      {"VersionAndBlank", "HTTP/1.1 ", -2, ""},
      {"OnlyBlanksAndTabs", "HTTP/1.1 \t \t ", -2, ""},
      {"LineBreakIsAStatus", "HTTP/1.1 \r\n", 2, ""},
      {"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", 2, ""},
      {"ShortStatus", "HTTP/1.1 40", 2, ""},
      {"ChallengeParsed", "HTTP/1.1 401 Unauthorized\r\n" + kChallenge + "\r\n", 1, "VRX"},
      {"ChallengeInBody", "HTTP/1.1 401 Unauthorized\r\n\r\n<p>" + kChallenge, 1, "VRX"},
      {"UnauthorizedWithoutChallenge", "HTTP/1.1 401 Unauthorized\r\n\r\n", 2, ""},
      {"HeaderNameOtherCase",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"VRX\", nonce=\"n\"\r\n", 2,
       ""},
      {"BasicChallengeHasNoNonce",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Basic\"\r\n", 2, "Basic"},
      {"ChallengeOnOtherStatusIgnored", "HTTP/1.1 403 Forbidden\r\n" + kChallenge, 2, ""},
      {"ChallengeWithOtherVersionIgnored", "HTTP/1.0 401 Unauthorized\r\n" + kChallenge, -1, ""},
  };
}

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, ReturnsCodeAndParsesOnlyUsableChallenges) {
  const ClassifyCase& c = GetParam();
  DigestAuthState state;
  PseudoRandom random;
  EXPECT_EQ(ClassifyHttpResponse(c.text.c_str(), state, random), c.expected);
  EXPECT_EQ(FieldText(state.realm), c.realmAfter);
  if (c.expected == 1) {
    EXPECT_EQ(FieldText(state.nonce), "abc123");
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, ClassifyTest, testing::ValuesIn(ClassifyCases()),
                         test::RowName());

}  // namespace
}  // namespace vrx::http
