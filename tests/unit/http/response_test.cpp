// An answer read once: its status line, header lines, body and challenge, as the bytes came.

#include "http/response.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

struct ResponseCase {
  const char* name;
  std::string bytes;
  bool startsAsHttp;
  int statusCode;
  HttpClass klass;
  bool headersEnded;
  std::string body;
  std::string header;  // the value of "Content-Type"
};

std::vector<ResponseCase> ResponseCases() {
  using std::string;
  return {
      {"StatusPage", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", true, 200,
       HttpClass::Ok, true, "<html>", "text/html"},
      {"HeaderNameInAnyCaseValueTrimmed", "HTTP/1.1 200 OK\r\ncontent-TYPE: \t text/plain \r\n\r\n",
       true, 200, HttpClass::Ok, true, "", "text/plain"},
      {"FirstOfTwoHeadersCounts",
       "HTTP/1.1 200 OK\r\nContent-Type: one\r\nContent-Type: two\r\n\r\n", true, 200,
       HttpClass::Ok, true, "", "one"},
      {"NameMustEndAtTheColon",
       "HTTP/1.1 200 OK\r\nContent-Type-X: no\r\nContent-Type : no\r\n\r\n", true, 200,
       HttpClass::Ok, true, "", ""},
      {"BareLineFeeds", "HTTP/1.0 404 Not Found\nContent-Type: x\n\nbody", true, 404,
       HttpClass::NotHttp11, true, "body", "x"},
      {"AfterTheBlankLineIsBody", "HTTP/1.1 200 OK\r\n\r\nContent-Type: late", true, 200,
       HttpClass::Ok, true, "Content-Type: late", ""},
      {"CutInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Ty", true, 200, HttpClass::Ok, false, "", ""},
      {"CutInTheHeaderValue", "HTTP/1.1 200 OK\r\nContent-Type: te", true, 200, HttpClass::Ok,
       false, "", "te"},
      {"CutInTheFirstWord", "HT", true, -1, HttpClass::NotHttp11, false, "", ""},
      {"Nothing", "", true, -1, HttpClass::NotHttp11, false, "", ""},
      {"NotHttp", "SSH-2.0-OpenSSH_9.2p1\r\n", false, -1, HttpClass::NotHttp11, false, "", ""},
      {"StatusWithoutReason", "HTTP/1.1 200\r\n\r\n", true, 200, HttpClass::Ok, true, "", ""},
      {"StatusOfFourDigits", "HTTP/1.1 2000 OK\r\n\r\n", true, -1, HttpClass::Ok, true, "", ""},
      {"VersionWithoutMinor", "HTTP/1 200 OK\r\n\r\n", true, -1, HttpClass::NotHttp11, true, "",
       ""},
      {"TabBeforeTheCode", "HTTP/1.1\t200 OK\r\n\r\n", true, -1, HttpClass::Ok, true, "", ""},
      {"NulInTheBodyIsKept", string("HTTP/1.1 200 OK\r\n\r\nab\0cd", 24), true, 200, HttpClass::Ok,
       true, string("ab\0cd", 5), ""},
      {"NulBeforeTheStatusHidesItFromTheClass", string("HTTP/1.1\0 200 OK\r\n\r\n", 20), true, -1,
       HttpClass::NoStatus, true, "", ""},
  };
}

class ResponseReading : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseReading, FindsStatusHeadersAndBody) {
  const ResponseCase& c = GetParam();
  const Response response(c.bytes, ReceiveEnd::Closed);
  EXPECT_EQ(response.Bytes(), c.bytes);
  EXPECT_EQ(response.Size(), static_cast<int32_t>(c.bytes.size()));
  EXPECT_EQ(response.StartsAsHttp(), c.startsAsHttp);
  EXPECT_EQ(response.StatusCode(), c.statusCode);
  EXPECT_EQ(response.Class(), c.klass);
  EXPECT_EQ(response.HeadersEnded(), c.headersEnded);
  EXPECT_EQ(response.Body(), c.body);
  EXPECT_EQ(response.Header("Content-Type"), c.header);
  EXPECT_FALSE(response.Challenge().has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseReading, testing::ValuesIn(ResponseCases()),
                         test::RowName());

struct ChallengeCase {
  const char* name;
  std::string bytes;
  HttpClass klass;
  bool challenge;  // a challenge was read
  std::string realm;
  std::string nonce;
};

std::vector<ChallengeCase> ChallengeCases() {
  const std::string digest =
      "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n0nce\", qop=\"auth,auth-int\"\r\n";
  return {
      {"Usable", "HTTP/1.1 401 Unauthorized\r\n" + digest + "\r\n", HttpClass::Challenge, true,
       "vrx", "n0nce"},
      {"InTheBody", "HTTP/1.1 401 Unauthorized\r\n\r\n<p>" + digest, HttpClass::Challenge, true,
       "vrx", "n0nce"},
      {"WithoutNonce",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"router\"\r\n\r\n",
       HttpClass::Other, true, "router", ""},
      {"NoHeader", "HTTP/1.1 401 Unauthorized\r\n\r\n", HttpClass::Other, false, "", ""},
      {"OnAnotherStatus", "HTTP/1.1 403 Forbidden\r\n" + digest, HttpClass::Other, false, "", ""},
      {"HeaderNameInOtherCase",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"vrx\", nonce=\"n\"\r\n",
       HttpClass::Other, false, "", ""},
  };
}

class ResponseChallenge : public testing::TestWithParam<ChallengeCase> {};

TEST_P(ResponseChallenge, IsAValueThatOnlyAUsableOneMakesAChallenge) {
  const ChallengeCase& c = GetParam();
  const Response response(c.bytes, ReceiveEnd::Closed);
  EXPECT_EQ(response.Class(), c.klass);
  ASSERT_EQ(response.Challenge().has_value(), c.challenge);
  if (c.challenge) {
    EXPECT_EQ(response.Challenge()->realm.value_or(""), c.realm);
    EXPECT_EQ(response.Challenge()->nonce.value_or(""), c.nonce);
    EXPECT_EQ(response.Challenge()->Usable(), c.klass == HttpClass::Challenge);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseChallenge, testing::ValuesIn(ChallengeCases()),
                         test::RowName());

TEST(Response, AllTheHeaderLinesInTheirOrder) {
  const Response response("HTTP/1.1 200 OK\r\nA: 1\r\nno colon here\r\nB:2\r\n\r\nC: 3",
                          ReceiveEnd::Closed);
  const std::vector<HeaderLine> lines = response.Headers();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "A");
  EXPECT_EQ(lines[0].value, "1");
  EXPECT_EQ(lines[1].name, "B");
  EXPECT_EQ(lines[1].value, "2");
}

// A short answer lives inside the string itself; its header values must follow it when the
// response is copied or moved.
TEST(Response, CopiesAndMovesKeepTheirHeaders) {
  Response original("H\nA: b\n\nxy", ReceiveEnd::Idle);
  ASSERT_EQ(original.Header("A"), "b");
  const Response copy = original;
  Response moved = std::move(original);
  original = Response("HTTP/1.1 500\nA: zz\n\n", ReceiveEnd::Closed);
  EXPECT_EQ(copy.Header("A"), "b");
  EXPECT_EQ(copy.Body(), "xy");
  EXPECT_EQ(moved.Header("A"), "b");
  EXPECT_EQ(moved.Body(), "xy");
  EXPECT_EQ(moved.End(), ReceiveEnd::Idle);
  EXPECT_EQ(original.Header("A"), "zz");
}

}  // namespace
}  // namespace vrx::http
