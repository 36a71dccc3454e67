/*
 * Checks how the start of an HTTP response is sorted into a class, and when its digest challenge
 * is read into the authentication record. The version comes first, then the status, and only a 401
 * has its challenge parsed. Each row runs on a fresh record, so a realm found afterwards comes
 * from that row's text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/bounded_copy.h"
#include "http/response_text.h"
#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

struct ClassifyCase {
  const char* name;
  std::string text;
  HttpClass expected;
  // Not tied to the class: a Basic challenge leaves its realm here although the result is Other,
  // as it has no nonce.
  const char* realmAfter;  // the record's realm afterwards ("" when untouched)
};

// Rows that expect Challenge must use this text, since the test looks for its nonce, abc123.
const std::string kChallenge =
    "WWW-Authenticate: Digest realm=\"VRX\", nonce=\"abc123\", qop=\"auth\"\r\n";

// After HTTP/1.1 one character of any kind is passed over, then blanks and tabs, then three
// characters are compared. So 2001 counts as 200, and of three tabs before 401 the first is the
// separator and the other two are skipped.
std::vector<ClassifyCase> ClassifyCases() {
  return {
      {"Ok", "HTTP/1.1 200 OK\r\n\r\n", HttpClass::Ok, ""},
      {"OnlyThreeDigitsCompared", "HTTP/1.1 2001 Odd\r\n", HttpClass::Ok, ""},
      {"AnySeparatorAfterVersion", "HTTP/1.1X200 OK\r\n", HttpClass::Ok, ""},
      {"BlanksAndTabsBeforeStatus", "HTTP/1.1 \t \t200 OK\r\n", HttpClass::Ok, ""},
      {"SeparatorIsNotABlankSkip", "HTTP/1.1\t\t\t401\r\n" + kChallenge, HttpClass::Challenge,
       "VRX"},
      {"OtherVersion", "HTTP/1.0 200 OK\r\n", HttpClass::NotHttp11, ""},
      {"VersionLetterCase", "http/1.1 200 OK\r\n", HttpClass::NotHttp11, ""},
      {"Empty", "", HttpClass::NotHttp11, ""},
      {"ShortVersion", "HTTP/1.", HttpClass::NotHttp11, ""},
      {"VersionAlone", "HTTP/1.1", HttpClass::NoStatus, ""},
      {"VersionAndBlank", "HTTP/1.1 ", HttpClass::NoStatus, ""},
      {"OnlyBlanksAndTabs", "HTTP/1.1 \t \t ", HttpClass::NoStatus, ""},
      {"LineBreakIsAStatus", "HTTP/1.1 \r\n", HttpClass::Other, ""},
      {"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", HttpClass::Other, ""},
      {"ShortStatus", "HTTP/1.1 40", HttpClass::Other, ""},
      {"ChallengeParsed", "HTTP/1.1 401 Unauthorized\r\n" + kChallenge + "\r\n",
       HttpClass::Challenge, "VRX"},
      {"ChallengeInBody", "HTTP/1.1 401 Unauthorized\r\n\r\n<p>" + kChallenge, HttpClass::Challenge,
       "VRX"},
      {"UnauthorizedWithoutChallenge", "HTTP/1.1 401 Unauthorized\r\n\r\n", HttpClass::Other, ""},
      {"HeaderNameOtherCase",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"VRX\", nonce=\"n\"\r\n",
       HttpClass::Other, ""},
      {"BasicChallengeHasNoNonce",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Basic\"\r\n", HttpClass::Other,
       "Basic"},
      {"ChallengeOnOtherStatusIgnored", "HTTP/1.1 403 Forbidden\r\n" + kChallenge, HttpClass::Other,
       ""},
      {"ChallengeWithOtherVersionIgnored", "HTTP/1.0 401 Unauthorized\r\n" + kChallenge,
       HttpClass::NotHttp11, ""},
  };
}

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, ReturnsCodeAndParsesOnlyUsableChallenges) {
  const ClassifyCase& c = GetParam();
  DigestAuthState state;
  PseudoRandom random;
  EXPECT_EQ(ClassifyHttpResponse(c.text.c_str(), state, random), c.expected);
  EXPECT_EQ(FieldText(state.realm), c.realmAfter);
  if (c.expected == HttpClass::Challenge) {
    EXPECT_EQ(FieldText(state.nonce), "abc123");
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, ClassifyTest, testing::ValuesIn(ClassifyCases()),
                         test::RowName());

}  // namespace
}  // namespace vrx::http
