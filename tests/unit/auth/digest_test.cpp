#include "auth/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_copy.h"
#include "support/auth_test_support.h"
#include "support/named_case.h"

namespace vrx::auth {
namespace {

using test_support::ReferenceMd5Hex;
using test_support::ServerHA1;
using test_support::ServerResponse;
using vrx::test::PrintTo;

// RFC 2617, section 3.5.
constexpr const char* kUser = "Mufasa";
constexpr const char* kRealm = "testrealm@host.com";
constexpr const char* kPassword = "Circle Of Life";
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kCnonce = "0a4f113b";
constexpr const char* kUri = "/dir/index.html";
// Sent back as received; it takes no part in any hash, so adding it to a record leaves the
// response unchanged.
constexpr const char* kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";
constexpr const char* kHA1 = "939e7578ed9e3c518a452acee763bce9";
// MD5 of "GET:/dir/index.html", the H(A2) used when the body is not covered.
constexpr const char* kHA2 = "39aff3a2bab6126f332b942af96d3366";
constexpr const char* kResponseNc8 = "6629fae49393a05397450978507c4ef1";  // nc "00000001"
// The nc text goes into the hash character by character, so one more leading zero gives a wholly
// different digest although the number is the same.
constexpr const char* kResponseNc9 = "567590dc99dcfcef45a1522daa7f7c97";  // nc "000000001"

// A record ready for its first request. Opaque is left unset, so a test that wants it in the
// header must add it.
DigestAuthState MufasaState() {
  DigestAuthState s;
  CopyBounded(s.username, kUser);
  CopyBounded(s.password, kPassword);
  CopyBounded(s.realm, kRealm);
  CopyBounded(s.nonce, kNonce);
  CopyBounded(s.lastNonce, kNonce);
  CopyBounded(s.cnonce, kCnonce);
  CopyBounded(s.uri, kUri);
  CopyBounded(s.qop, "auth");
  CopyBounded(s.algorithm, "MD5");
  // The builder prints the count as it finds it and does not raise it, so 1 here comes out as
  // nc=000000001.
  s.nonceCount = 1;
  return s;
}

std::string Build(const DigestAuthState& state) {
  // One byte more than the longest line, for the terminating NUL.
  char out[kMaxAuthorizationLength + 1];
  int n = BuildDigestAuthorization(state, out, sizeof out);
  // The return value must be the text length without the NUL. The cast turns a negative result
  // into a huge number, which fails here too. EXPECT is used because the ASSERT macros need a
  // function that returns void.
  EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(out));
  return std::string(out);
}

// ---------------------------------------------------------------- known answers

TEST(DigestKnownAnswer, Rfc2617Example) {
  HASHHEX ha1;
  // With plain MD5 the nonce and client nonce are passed but must not affect the result.
  DigestCalcHA1("MD5", kUser, kRealm, kPassword, kNonce, kCnonce, ha1);
  EXPECT_STREQ(ha1, kHA1);

  // Ties the reference MD5 to a fixed vector, since later tests take their expected values from
  // it.
  EXPECT_EQ(ReferenceMd5Hex(std::string("GET:") + kUri), kHA2);

  HASHHEX response;
  // The eight-digit count is the published form; the call after it uses the nine digits that the
  // header carries.
  DigestCalcResponse(ha1, kNonce, "00000001", kCnonce, "auth", "GET", kUri, "", response);
  EXPECT_STREQ(response, kResponseNc8);
  DigestCalcResponse(ha1, kNonce, "000000001", kCnonce, "auth", "GET", kUri, "", response);
  EXPECT_STREQ(response, kResponseNc9);

  // The one-call form must give the same digest as DigestCalcHA1 followed by DigestCalcResponse.
  ComputeDigestResponse(kNonce, kCnonce, kUser, kRealm, kPassword, "MD5", "000000001", "GET",
                        "auth", kUri, "", response);
  EXPECT_STREQ(response, kResponseNc9);
}

// ---------------------------------------------------------------- header text

struct HeaderCase {
  const char* name;
  // Edits the record from MufasaState before the header is built, so a row states only how it
  // differs from that record.
  std::function<void(DigestAuthState&)> change;
  std::string expected;
};

// Without qop the hash covers only H(A1), the nonce and H(A2). Neither nc nor the client nonce
// enters it, so the result is the same for every request with this nonce.
std::string NoQopResponse() {
  return ReferenceMd5Hex(std::string(kHA1) + ":" + kNonce + ":" + kHA2);
}

// The part of the header that stays the same when the user name changes. Objects in one file are
// initialised from top to bottom, so this must stay above kHead, which is built from it.
const std::string kAfterUser =
    std::string("realm=\"testrealm@host.com\",") +
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\",";
const std::string kHead = "Authorization: Digest username=\"Mufasa\"," + kAfterUser;

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderText, IsExact) {
  DigestAuthState state = MufasaState();
  GetParam().change(state);
  const DigestAuthState before = state;
  EXPECT_EQ(Build(state), GetParam().expected);
  // Compares the whole record byte by byte, including what lies behind the NUL of each text.
  // Building a header must leave the count alone too, because raising it is the caller's step.
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0) << "the record must not change";
}

// The rows fix which parts vanish when empty. An empty opaque is left out, and an empty qop takes
// nc and cnonce with it, but an empty algorithm is still written as algorithm="" and hashed as
// plain MD5. A count of 0xabcdef12 has eight hex digits and is padded to 0abcdef12. The user name
// a\b,c is sent and hashed exactly as stored, with no escaping of the backslash.
INSTANTIATE_TEST_SUITE_P(
    Challenges, HeaderText,
    ::testing::Values(
        HeaderCase{"QopNoOpaque", [](DigestAuthState&) {},
                   kHead + "algorithm=\"MD5\",response=\"" + kResponseNc9 +
                       "\",qop=auth,nc=000000001,cnonce=\"0a4f113b\"\r\n"},
        HeaderCase{"QopAndOpaque", [](DigestAuthState& s) { CopyBounded(s.opaque, kOpaque); },
                   kHead + "algorithm=\"MD5\",response=\"" + kResponseNc9 + "\",opaque=\"" +
                       kOpaque + "\",qop=auth,nc=000000001,cnonce=\"0a4f113b\"\r\n"},
        HeaderCase{"NoQopNoOpaque", [](DigestAuthState& s) { s.qop[0] = '\0'; },
                   kHead + "algorithm=\"MD5\",response=\"" + NoQopResponse() + "\"\r\n"},
        HeaderCase{"NoQopWithOpaque",
                   [](DigestAuthState& s) {
                     // A NUL in the first byte makes the field an empty text, which the builder
                     // takes as a challenge without qop.
                     s.qop[0] = '\0';
                     CopyBounded(s.opaque, kOpaque);
                   },
                   kHead + "algorithm=\"MD5\",response=\"" + NoQopResponse() + "\",opaque=\"" +
                       kOpaque + "\"\r\n"},
        HeaderCase{"EmptyAlgorithm", [](DigestAuthState& s) { s.algorithm[0] = '\0'; },
                   kHead + "algorithm=\"\",response=\"" + kResponseNc9 +
                       "\",qop=auth,nc=000000001,cnonce=\"0a4f113b\"\r\n"},
        HeaderCase{
            "NonceCountInHex", [](DigestAuthState& s) { s.nonceCount = 0xabcdef12u; },
            kHead + "algorithm=\"MD5\",response=\"" +
                ServerResponse(kHA1, kNonce, "0abcdef12", kCnonce, "auth", false, "GET", kUri, "") +
                "\",qop=auth,nc=0abcdef12,cnonce=\"0a4f113b\"\r\n"},
        HeaderCase{"ValuesNotEscaped",
                   [](DigestAuthState& s) { CopyBounded(s.username, "a\\b,c"); },
                   "Authorization: Digest username=\"a\\b,c\"," + kAfterUser +
                       "algorithm=\"MD5\",response=\"" +
                       ServerResponse(ServerHA1(false, "a\\b,c", kRealm, kPassword, "", ""), kNonce,
                                      "000000001", kCnonce, "auth", false, "GET", kUri, "") +
                       "\",qop=auth,nc=000000001,cnonce=\"0a4f113b\"\r\n"}),
    vrx::test::RowName());

// Every field at its capacity: 127 characters (15 for qop and algorithm), a four-digit client
// nonce and the largest nonce count.
DigestAuthState LongestState() {
  DigestAuthState s;
  // 200 characters exceed every field, so CopyBounded cuts each text to its capacity less the NUL:
  // 127 for the 128-byte fields and 15 for the 16-byte ones.
  CopyBounded(s.username, std::string(200, 'u'));
  CopyBounded(s.password, std::string(200, 'p'));
  CopyBounded(s.realm, std::string(200, 'r'));
  CopyBounded(s.nonce, std::string(200, 'n'));
  CopyBounded(s.uri, std::string(200, '/'));
  CopyBounded(s.opaque, std::string(200, 'o'));
  CopyBounded(s.qop, std::string(200, 'q'));
  CopyBounded(s.algorithm, std::string(200, 'a'));
  // Four digits is the most that the parser generates, as the ParseChallengeCnonce test checks.
  CopyBounded(s.cnonce, "7fff");
  s.nonceCount = 0xffffffffu;
  return s;
}

TEST(HeaderLength, LongestRecordGivesLongestHeader) {
  std::string header = Build(LongestState());
  // The limit is exact, not a rough upper bound. Five texts of 127 make 635, two of 15 make 30,
  // and the response, nc and client nonce add 32, 9 and 4, which gives 710. Names, quotes, commas
  // and the line end add 114, for 824 in all. A longer field or a new parameter must raise the
  // constant.
  EXPECT_EQ(header.size(), kMaxAuthorizationLength);
  EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
  EXPECT_NE(header.find(",nc=0ffffffff,cnonce=\"7fff\""), std::string::npos);
}

struct CapacityCase {
  std::size_t capacity;
  int expected;  // a line that does not fit is not written at all
};

class HeaderCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(HeaderCapacity, NeverWritesPastCapacity) {
  const CapacityCase& c = GetParam();
  // The 16 bytes behind the stated capacity are guards: a write past the end changes a '#' there
  // instead of hitting foreign memory unnoticed.
  std::vector<char> out(c.capacity + 16, '#');
  int n = BuildDigestAuthorization(LongestState(), out.data(), c.capacity);
  EXPECT_EQ(n, c.expected);
  for (std::size_t i = c.capacity; i < out.size(); ++i)
    ASSERT_EQ(out[i], '#') << "byte " << i;
  // A refused line still leaves an empty string when there is room for its NUL. With capacity 0
  // there is no room even for that, so the buffer holds no string to measure.
  if (c.capacity > 0) {
    EXPECT_EQ(std::strlen(out.data()), static_cast<std::size_t>(c.expected));
  }
}

// The boundary lies between the first two rows. The line has 824 characters and needs 825 bytes
// with its NUL, so a capacity of 824 is one short and gives 0.
INSTANTIATE_TEST_SUITE_P(Sizes, HeaderCapacity,
                         ::testing::Values(CapacityCase{kMaxAuthorizationLength + 1, 824},
                                           CapacityCase{kMaxAuthorizationLength, 0},
                                           CapacityCase{100, 0}, CapacityCase{1, 0},
                                           CapacityCase{0, 0}));

// ---------------------------------------------------------------- md5-sess and auth-int

struct AlgorithmCase {
  const char* algorithm;
  bool session;
};

class SessionAlgorithm : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(SessionAlgorithm, SelectsSessionKey) {
  const AlgorithmCase& c = GetParam();
  HASHHEX ha1;
  DigestCalcHA1(c.algorithm, kUser, kRealm, kPassword, kNonce, kCnonce, ha1);
  // For a session algorithm the reference hashes the inner digest together with the nonce and
  // client nonce, so this also shows that both reach the hash.
  EXPECT_EQ(std::string(ha1), ServerHA1(c.session, kUser, kRealm, kPassword, kNonce, kCnonce));
  // The two must really differ, or this table would prove nothing.
  EXPECT_NE(std::string(ha1), ServerHA1(!c.session, kUser, kRealm, kPassword, kNonce, kCnonce));
}

// The name is compared whole and without regard to case. md5-sess2 and md5-ses would be taken
// wrongly by a prefix comparison, and an empty name counts as plain MD5.
INSTANTIATE_TEST_SUITE_P(Texts, SessionAlgorithm,
                         ::testing::Values(AlgorithmCase{"md5-sess", true},
                                           AlgorithmCase{"MD5-sess", true},
                                           AlgorithmCase{"MD5-SESS", true},
                                           AlgorithmCase{"MD5", false}, AlgorithmCase{"", false},
                                           AlgorithmCase{"md5-sess2", false},
                                           AlgorithmCase{"md5-ses", false}));

struct QopCase {
  const char* qop;
  // Whether H(A2) must include the digest of the body for this qop text.
  bool authInt;
  const char* body;
};

class QopIntegrity : public ::testing::TestWithParam<QopCase> {};

TEST_P(QopIntegrity, CoversBodyOnlyForAuthInt) {
  const QopCase& c = GetParam();
  HASHHEX response;
  DigestCalcResponse(kHA1, kNonce, "000000001", kCnonce, c.qop, "GET", kUri, c.body, response);
  // The qop text is hashed as given, so AUTH-INT selects the body digest and also appears in
  // capitals in the hashed text.
  EXPECT_EQ(std::string(response), ServerResponse(kHA1, kNonce, "000000001", kCnonce, c.qop,
                                                  c.authInt, "GET", kUri, c.body));
  // The two differ even for an empty body, because auth-int still appends a colon and the MD5 of
  // the empty text to A2.
  EXPECT_NE(std::string(response), ServerResponse(kHA1, kNonce, "000000001", kCnonce, c.qop,
                                                  !c.authInt, "GET", kUri, c.body));
}

// A list such as auth-int,auth is not auth-int at this level. DigestCalcResponse does not split
// lists; choosing one token is the work of ParseDigestChallenge.
INSTANTIATE_TEST_SUITE_P(
    Texts, QopIntegrity,
    ::testing::Values(QopCase{"auth-int", true, ""}, QopCase{"AUTH-INT", true, ""},
                      QopCase{"Auth-Int", true, ""}, QopCase{"auth-int", true, "some body"},
                      QopCase{"auth", false, ""}, QopCase{"auth,auth-int", false, ""},
                      QopCase{"auth-int,auth", false, ""}));

// Checks that both choices pass from the record through the builder: MD5-sess must bring the
// client nonce into H(A1), and auth-int must add the digest of an empty body.
TEST(HeaderSessionAndIntegrity, ServerAgreesWithHeader) {
  DigestAuthState state = MufasaState();
  CopyBounded(state.algorithm, "MD5-sess");
  CopyBounded(state.qop, "auth-int");
  std::string expectedResponse =
      ServerResponse(ServerHA1(true, kUser, kRealm, kPassword, kNonce, kCnonce), kNonce,
                     "000000001", kCnonce, "auth-int", true, "GET", kUri, "");
  EXPECT_NE(Build(state).find(",algorithm=\"MD5-sess\",response=\"" + expectedResponse +
                              "\",qop=auth-int,nc=000000001,"),
            std::string::npos);
}

// ---------------------------------------------------------------- reading a challenge

// A record as a previous challenge and request left it.
DigestAuthState PreviousState() {
  DigestAuthState s;
  // Not 0, so that a count that was kept can be told from one that was reset.
  s.nonceCount = 5;
  // The last nonce equals the current one, so a challenge with old-nonce is a repeat and one with
  // another nonce is new.
  CopyBounded(s.lastNonce, "old-nonce");
  CopyBounded(s.nonce, "old-nonce");
  CopyBounded(s.cnonce, "abc");
  CopyBounded(s.username, "admin");
  CopyBounded(s.password, "secret");
  CopyBounded(s.realm, "old-realm");
  CopyBounded(s.qop, "auth");
  CopyBounded(s.algorithm, "MD5");
  CopyBounded(s.uri, "/admin/advanced");
  CopyBounded(s.opaque, "old-opaque");
  return s;
}

// Compares field by field, so a failure shows which field is wrong. A new field in the record
// needs a line here, or the parser tests will not notice changes to it.
void ExpectSameRecord(const DigestAuthState& actual, const DigestAuthState& expected) {
  EXPECT_EQ(actual.nonceCount, expected.nonceCount);
  EXPECT_EQ(FieldText(actual.lastNonce), FieldText(expected.lastNonce));
  EXPECT_EQ(FieldText(actual.nonce), FieldText(expected.nonce));
  EXPECT_EQ(FieldText(actual.cnonce), FieldText(expected.cnonce));
  EXPECT_EQ(FieldText(actual.username), FieldText(expected.username));
  EXPECT_EQ(FieldText(actual.password), FieldText(expected.password));
  EXPECT_EQ(FieldText(actual.realm), FieldText(expected.realm));
  EXPECT_EQ(FieldText(actual.qop), FieldText(expected.qop));
  EXPECT_EQ(FieldText(actual.algorithm), FieldText(expected.algorithm));
  EXPECT_EQ(FieldText(actual.uri), FieldText(expected.uri));
  EXPECT_EQ(FieldText(actual.opaque), FieldText(expected.opaque));
}

struct ChallengeCase {
  const char* name;
  std::string text;
  // 0 when both realm and nonce were found, even if empty; 1 when either is missing.
  int32_t result;
  // Turns the previous record into the expected one; `cnonce` is the next client nonce.
  std::function<void(DigestAuthState&, const std::string& cnonce)> expect;
};

class ParseChallenge : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ParseChallenge, UpdatesRecord) {
  const ChallengeCase& c = GetParam();
  PseudoRandom random;
  random.Seed(12345);
  // A copy of the generator yields the same next number as the original, so the test can tell the
  // client nonce in advance. This works only if the parser uses its first draw for it, and the
  // copy must be made before the parser runs.
  PseudoRandom peek = random;
  char cnonce[8];
  std::snprintf(cnonce, sizeof cnonce, "%x", static_cast<unsigned>(peek.Next()));

  DigestAuthState state = PreviousState();
  // Both records start out equal, so a field that the row does not mention must come through
  // unchanged. User name, password and URI are never mentioned, as no challenge may touch them.
  DigestAuthState expected = PreviousState();
  c.expect(expected, cnonce);
  EXPECT_EQ(ParseDigestChallenge(c.text.c_str(), state, random), c.result);
  ExpectSameRecord(state, expected);
}

// The expected record after a challenge that brings a new nonce.
void NewChallenge(DigestAuthState& s, const std::string& cnonce, const char* realm,
                  const char* nonce, const char* qop, const char* algorithm, const char* opaque) {
  CopyBounded(s.realm, realm);
  CopyBounded(s.nonce, nonce);
  // Remembering the nonce here is what lets the next challenge be recognised as a repeat.
  CopyBounded(s.lastNonce, nonce);
  // 0 and not 1, because the caller raises the count before it builds a header.
  s.nonceCount = 0;
  CopyBounded(s.cnonce, cnonce);
  CopyBounded(s.qop, qop);
  CopyBounded(s.algorithm, algorithm);
  CopyBounded(s.opaque, opaque);
}

const std::string kStatus = "HTTP/1.1 401 Unauthorized\r\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseChallenge,
    ::testing::Values(
        ChallengeCase{
            "RealmAndNonce",
            "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n1\", qop=\"auth\", "
            "algorithm=\"MD5\", opaque=\"op\"\r\n\r\n",
            0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "vrx", "n1", "auth", "MD5", "op"); }},
        ChallengeCase{"MissingRealmChangesNothing",
                      "WWW-Authenticate: Digest nonce=\"n1\", qop=\"auth\"\r\n\r\n", 1,
                      [](auto&, const auto&) {}},
        ChallengeCase{"BasicChallengeChangesOnlyRealm",
                      "WWW-Authenticate: Basic realm=\"basic-realm\"\r\n\r\n", 1,
                      [](auto& s, const auto&) { CopyBounded(s.realm, "basic-realm"); }},
        ChallengeCase{"NamesAreCaseSensitive",
                      "WWW-Authenticate: Digest Realm=\"vrx\", Nonce=\"n1\"\r\n\r\n", 1,
                      [](auto&, const auto&) {}},
        ChallengeCase{"SameNonceKeepsCountNewCnonce",
                      "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"old-nonce\", "
                      "qop=\"auth\"\r\n\r\n",
                      0,
                      [](auto& s, const auto& cn) {
                        // nonce, lastNonce and nonceCount (5) stay as they were.
                        CopyBounded(s.realm, "vrx");
                        // The client nonce is renewed even when the server repeats its nonce.
                        CopyBounded(s.cnonce, cn);
                        CopyBounded(s.qop, "auth");
                        // This challenge names no algorithm and no opaque, so MD5 and old-opaque
                        // must not survive from the previous one.
                        s.algorithm[0] = '\0';
                        s.opaque[0] = '\0';
                      }},
        ChallengeCase{
            "EachChallengeClearsQopAlgorithmOpaque",
            "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n2\"\r\n\r\n", 0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "vrx", "n2", "", "", ""); }},
        ChallengeCase{
            "UnquotedAlgorithmIsRead",
            "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n3\", algorithm=MD5, "
            "qop=\"auth\"\r\n\r\n",
            0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "vrx", "n3", "auth", "MD5", ""); }},
        ChallengeCase{
            "UnclosedQuoteRunsToEnd",
            "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n4\", opaque=\"tail end", 0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "vrx", "n4", "", "", "tail end"); }},
        ChallengeCase{
            "SearchCoversLaterLinesAndBody",
            "WWW-Authenticate: Digest realm=\"vrx\"\r\nX-Other: nonce=\"n5\"\r\n\r\n"
            "<p>\nalgorithm=\"MD5-sess\"</p>",
            0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "vrx", "n5", "", "MD5-sess", ""); }},
        ChallengeCase{"NameInsideAnotherNameIsNotTheParameter",
                      "WWW-Authenticate: Digest realm=\"vrx\", cnonce=\"c1\", nonce=\"n6\", "
                      "xqop=\"auth-int\", qop=\"auth\",myalgorithm=\"bad\",algorithm=MD5-sess\r\n"
                      "\r\n<p>opaque=\"body\"</p>",
                      0,
                      [](auto& s, const auto& cn) {
                        // The opaque in the body is not taken, because its name follows a '>' and
                        // not a separator.
                        NewChallenge(s, cn, "vrx", "n6", "auth", "MD5-sess", "");
                      }},
        ChallengeCase{"CnonceIsNoNonce",
                      "WWW-Authenticate: Digest realm=\"vrx\", cnonce=\"c1\"\r\n\r\n", 1,
                      [](auto& s, const auto&) { CopyBounded(s.realm, "vrx"); }},
        ChallengeCase{"StaleIsNotRead",
                      "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"old-nonce\", stale=true, "
                      "qop=\"auth\", algorithm=MD5\r\n\r\n",
                      0,
                      [](auto& s, const auto& cn) {
                        // The repeated nonce keeps its count (5), stale or not.
                        CopyBounded(s.realm, "vrx");
                        // Qop and algorithm need no line here, since the challenge sends the
                        // values that the record already holds.
                        CopyBounded(s.cnonce, cn);
                        s.opaque[0] = '\0';
                      }},
        // The challenge lighttpd sends: the algorithm as a bare token, a parameter we do not use.
        ChallengeCase{"Lighttpd",
                      "WWW-Authenticate: Digest realm=\"VRX\", charset=\"UTF-8\", algorithm=MD5, "
                      "nonce=\"6b221227:c6967efb7b2f924ba67c9ce35ae2fa44\", qop=\"auth\"\r\n",
                      0,
                      [](auto& s, const auto& cn) {
                        // The colon inside the nonce is ordinary text and must be kept, although
                        // the hash input also uses colons as separators.
                        NewChallenge(s, cn, "VRX", "6b221227:c6967efb7b2f924ba67c9ce35ae2fa44",
                                     "auth", "MD5", "");
                      }},
        ChallengeCase{
            "BackslashNotUnescaped",
            "WWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\\7\"\r\n\r\n", 0,
            [](auto& s, const auto& cn) { NewChallenge(s, cn, "a\\", "n\\7", "", "", ""); }},
        ChallengeCase{"EmptyValues", "WWW-Authenticate: Digest realm=\"\", nonce=\"\"\r\n\r\n", 0,
                      [](auto& s, const auto& cn) { NewChallenge(s, cn, "", "", "", "", ""); }}),
    vrx::test::RowName());

// The qop and algorithm that a challenge leaves in the record, quoted or bare, and which token
// of a qop list is taken.
struct TokenCase {
  const char* name;
  std::string parameters;  // after realm and nonce
  const char* qop;
  const char* algorithm;
};

class ChallengeTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ChallengeTokens, AreRead) {
  const TokenCase& c = GetParam();
  const std::string text = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", " + c.parameters;
  PseudoRandom random;
  // Starting from a record with qop and algorithm set means that an empty expected value also
  // proves that the old one was cleared.
  DigestAuthState state = PreviousState();
  ASSERT_EQ(ParseDigestChallenge(text.c_str(), state, random), 0);
  EXPECT_EQ(FieldText(state.qop), c.qop);
  EXPECT_EQ(FieldText(state.algorithm), c.algorithm);
}

// From a quoted qop list, a token that is exactly auth in any case wins wherever it stands;
// otherwise the first non-empty token is taken. So " , ,auth-int" skips two blank tokens and gives
// auth-int. A bare value ends at a comma, blank, tab, CR, LF or the end of the text, so the
// unquoted qop=auth-int,auth is cut at the comma before any choice is made. A quoted algorithm is
// not treated as a list and keeps its comma.
INSTANTIATE_TEST_SUITE_P(
    Texts, ChallengeTokens,
    ::testing::Values(
        TokenCase{"QopListTakesAuth", "qop=\"auth,auth-int\"", "auth", ""},
        TokenCase{"QopListTakesAuthWhereverItStands", "qop=\"auth-int,auth\"", "auth", ""},
        TokenCase{"QopListWithBlanks", "qop=\"auth-int, \tauth \"", "auth", ""},
        TokenCase{"QopListAuthInAnyCaseKeptAsWritten", "qop=\"AUTH-INT,Auth\"", "Auth", ""},
        TokenCase{"QopListWithoutAuthTakesFirst", "qop=\"auth-int,auth-conf\"", "auth-int", ""},
        TokenCase{"QopAuthMatchedWhole", "qop=\"authx,auth-int,auth\"", "auth", ""},
        TokenCase{"QopListSkipsEmptyTokens", "qop=\" , ,auth-int\"", "auth-int", ""},
        TokenCase{"QopEmpty", "qop=\"\"", "", ""}, TokenCase{"QopOnlyCommas", "qop=\",,\"", "", ""},
        TokenCase{"QopBareToken", "qop=auth-int", "auth-int", ""},
        TokenCase{"QopBareTokenEndsAtComma", "qop=auth-int,auth", "auth-int", ""},
        TokenCase{"AlgorithmBareEndsAtComma", "algorithm=MD5-sess, qop=\"auth\"", "auth",
                  "MD5-sess"},
        TokenCase{"AlgorithmBareEndsAtBlank", "algorithm=MD5-sess qop=auth", "auth", "MD5-sess"},
        TokenCase{"AlgorithmBareEndsAtTab", "algorithm=md5-sess\tqop=auth", "auth", "md5-sess"},
        TokenCase{"AlgorithmBareEndsAtCr", "algorithm=MD5\r\nX-Qop: 1", "", "MD5"},
        TokenCase{"AlgorithmBareEndsAtLf", "algorithm=MD5\nqop=auth", "auth", "MD5"},
        TokenCase{"AlgorithmBareEndsAtTextEnd", "qop=auth, algorithm=MD5-sess", "auth", "MD5-sess"},
        TokenCase{"AlgorithmBareEmpty", "algorithm=, qop=auth", "auth", ""},
        TokenCase{"AlgorithmQuoted", "algorithm=\"MD5-sess, x\"", "", "MD5-sess, x"}),
    vrx::test::RowName());

// From a challenge to the header of the first request that answers it. A challenge without qop
// or with one quoted qop gives the header it always gave; a list is answered with one token.
struct AnswerCase {
  const char* name;
  std::string parameters;  // after realm and nonce
  // Receives the client nonce that the parser will draw, as it is part of every answer with qop.
  std::function<std::string(const std::string& cnonce)> expected;
};

class ChallengeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ChallengeAnswer, HeaderIsExact) {
  const AnswerCase& c = GetParam();
  const std::string text = kStatus + "WWW-Authenticate: Digest realm=\"" + kRealm + "\", nonce=\"" +
                           kNonce + "\", " + c.parameters + "\r\n\r\n";
  PseudoRandom random;
  random.Seed(4321);
  PseudoRandom peek = random;
  char cnonce[8];
  std::snprintf(cnonce, sizeof cnonce, "%x", static_cast<unsigned>(peek.Next()));

  DigestAuthState state;
  CopyBounded(state.username, kUser);
  CopyBounded(state.password, kPassword);
  ASSERT_EQ(ParseDigestChallenge(text.c_str(), state, random), 0);
  // The step that the HTTP client makes between challenge and header. The parser left the count at
  // 0 for the new nonce, so the first request carries 000000001.
  state.nonceCount++;
  CopyBounded(state.uri, kUri);
  EXPECT_EQ(Build(state), c.expected(cnonce));
}

// The answer to a challenge with qop: `qop` as sent, hashed as a server hashes it.
std::string QopAnswer(const std::string& cnonce, const std::string& algorithm, bool session,
                      const std::string& qop, bool authInt, const std::string& opaque = "") {
  // `algorithm` is the text that the header repeats, while `session` tells the reference how to
  // hash. They are separate so that the expected value does not depend on how the tested code
  // reads the name. The client nonce affects H(A1) only when `session` is set.
  const std::string response =
      ServerResponse(ServerHA1(session, kUser, kRealm, kPassword, kNonce, cnonce), kNonce,
                     "000000001", cnonce, qop, authInt, "GET", kUri, "");
  // Opaque stands between response and qop and is left out when empty. Qop and nc are written
  // without quotes.
  return kHead + "algorithm=\"" + algorithm + "\",response=\"" + response + "\"" +
         (opaque.empty() ? "" : ",opaque=\"" + opaque + "\"") + ",qop=" + qop +
         ",nc=000000001,cnonce=\"" + cnonce + "\"\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, ChallengeAnswer,
    ::testing::Values(
        AnswerCase{"NoQop", "algorithm=\"MD5\"",
                   [](const std::string&) {
                     // The client nonce is drawn but not used, because neither the header nor the
                     // hash carries it without qop.
                     return kHead + "algorithm=\"MD5\",response=\"" + NoQopResponse() + "\"\r\n";
                   }},
        AnswerCase{"NoQopNoAlgorithm", "opaque=\"" + std::string(kOpaque) + "\"",
                   [](const std::string&) {
                     return kHead + "algorithm=\"\",response=\"" + NoQopResponse() +
                            "\",opaque=\"" + kOpaque + "\"\r\n";
                   }},
        AnswerCase{"OneQuotedQop",
                   "qop=\"auth\", algorithm=\"MD5\", opaque=\"" + std::string(kOpaque) + "\"",
                   [](const std::string& cn) {
                     return QopAnswer(cn, "MD5", false, "auth", false, kOpaque);
                   }},
        AnswerCase{
            "OneQuotedQopAuthInt", "qop=\"auth-int\"",
            [](const std::string& cn) { return QopAnswer(cn, "", false, "auth-int", true); }},
        AnswerCase{"QopListAnsweredWithAuth", "qop=\"auth,auth-int\"",
                   [](const std::string& cn) { return QopAnswer(cn, "", false, "auth", false); }},
        AnswerCase{
            "QopListWithoutAuthAnsweredWithFirst", "qop=\"auth-int,auth-conf\"",
            [](const std::string& cn) { return QopAnswer(cn, "", false, "auth-int", true); }},
        AnswerCase{"BareTokens", "algorithm=MD5-sess, qop=auth-int",
                   [](const std::string& cn) {
                     // Both variants at once, read from unquoted values: a session H(A1) and the
                     // body digest in H(A2).
                     return QopAnswer(cn, "MD5-sess", true, "auth-int", true);
                   }}),
    vrx::test::RowName());

TEST(ParseChallengeCnonce, OneToFourLowerCaseHexDigitsWithoutLeadingZeros) {
  PseudoRandom random;
  random.Seed(7);
  DigestAuthState state;
  // Zero is a single 0; other values start with a non-zero digit and have at most three more.
  std::regex hex("0|[1-9a-f][0-9a-f]{0,3}");
  for (int i = 0; i < 2000; ++i) {
    // After the first pass the nonce is a repeat, yet each call draws again, so the loop sees 2000
    // values. The text also shows that parameters may start at the very beginning and be separated
    // by a blank alone.
    ASSERT_EQ(ParseDigestChallenge("realm=\"r\" nonce=\"n\"", state, random), 0);
    ASSERT_TRUE(std::regex_match(state.cnonce, hex)) << state.cnonce;
  }
}

// Values far longer than their fields are cut to the capacity; the sanitizer build shows that
// nothing is written past a field.
struct OversizeCase {
  const char* name;
  // Puts the long value into a challenge. Some rows leave the closing quote out, so the cut must
  // also work when the value runs to the end of the text.
  std::string (*text)(const std::string& big);
  std::function<std::string_view(const DigestAuthState&)> field;
  // The size of the field with its NUL, given as a number so that a changed record layout makes
  // the row fail.
  std::size_t capacity;
};

class OversizeValue : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(OversizeValue, TruncatedToCapacity) {
  const OversizeCase& c = GetParam();
  std::string big(10 * 1024, 'x');
  // A different letter at every seventh place makes a value copied from a wrong offset fail the
  // comparison, which equal letters would not show.
  for (std::size_t i = 0; i < big.size(); i += 7)
    big[i] = 'y';
  PseudoRandom random;
  DigestAuthState state = PreviousState();
  // The temporary string from c.text lives until the end of this full expression, so the pointer
  // stays valid for the whole call.
  ASSERT_EQ(ParseDigestChallenge(c.text(big).c_str(), state, random), 0);
  EXPECT_EQ(c.field(state), big.substr(0, c.capacity - 1));

  char out[kMaxAuthorizationLength + 1];
  // The cut record must still give a header: 0 would mean that the line did not fit.
  int n = BuildDigestAuthorization(state, out, sizeof out);
  EXPECT_GT(n, 0);
  EXPECT_LE(static_cast<std::size_t>(n), kMaxAuthorizationLength);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, OversizeValue,
    ::testing::Values(
        OversizeCase{"Realm",
                     [](const std::string& b) { return "realm=\"" + b + "\" nonce=\"n\""; },
                     [](const DigestAuthState& s) { return FieldText(s.realm); }, 128},
        OversizeCase{"Nonce",
                     [](const std::string& b) { return "realm=\"r\" nonce=\"" + b + "\""; },
                     [](const DigestAuthState& s) { return FieldText(s.nonce); }, 128},
        OversizeCase{"NonceAlsoInLastNonce",
                     [](const std::string& b) { return "realm=\"r\" nonce=\"" + b; },
                     [](const DigestAuthState& s) { return FieldText(s.lastNonce); }, 128},
        OversizeCase{
            "Qop", [](const std::string& b) { return "realm=\"r\" nonce=\"n\" qop=\"" + b + "\""; },
            [](const DigestAuthState& s) { return FieldText(s.qop); }, 16},
        OversizeCase{
            "Algorithm",
            [](const std::string& b) { return "realm=\"r\" nonce=\"n\" algorithm=\"" + b + "\""; },
            [](const DigestAuthState& s) { return FieldText(s.algorithm); }, 16},
        OversizeCase{"Opaque",
                     [](const std::string& b) { return "realm=\"r\" nonce=\"n\" opaque=\"" + b; },
                     [](const DigestAuthState& s) { return FieldText(s.opaque); }, 128}),
    vrx::test::RowName());

TEST(OversizeValue, AllAtOnceStayWithinHeaderLimit) {
  std::string big(10 * 1024, 'z');
  std::string text = "WWW-Authenticate: Digest realm=\"" + big + "\", nonce=\"" + big +
                     "\", qop=\"" + big + "\", algorithm=\"" + big + "\", opaque=\"" + big + "\"";
  PseudoRandom random;
  // User name, password and URI do not come from the challenge, so they must be at full length
  // beforehand for the header to reach its worst case.
  DigestAuthState state = LongestState();
  ASSERT_EQ(ParseDigestChallenge(text.c_str(), state, random), 0);
  // The new nonce reset the count to 0; this puts it back to its largest value.
  state.nonceCount = 0xffffffffu;
  std::string header = Build(state);
  // At most and not equal, because the drawn client nonce may have fewer than four digits.
  EXPECT_LE(header.size(), kMaxAuthorizationLength);
  EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
}

// ---------------------------------------------------------------- challenge, then requests

// Follows one nonce through the requests that the HTTP client makes: it adds 1 to the count
// and sets the URI before each header.
class Conversation : public ::testing::Test {
 protected:
  void Challenge(const std::string& nonce) {
    std::string text = kStatus + "WWW-Authenticate: Digest realm=\"" + kRealm + "\", nonce=\"" +
                       nonce + "\", qop=\"auth\"\r\n\r\n";
    ASSERT_EQ(ParseDigestChallenge(text.c_str(), state_, random_), 0);
  }

  // Sends one request and checks its header as a server would; returns the nc text.
  std::string Request() {
    // Count and URI must be set before Build, which takes both from the record. Leaving out the
    // increment would send the same nc twice for one nonce.
    state_.nonceCount++;
    CopyBounded(state_.uri, kUri);
    // The match results point into this string, so it must live as long as they are used.
    std::string header = Build(state_);
    std::smatch m;
    std::regex shape(
        "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"([^\"]*)\","
        "uri=\"/dir/index.html\",algorithm=\"\",response=\"([0-9a-f]{32})\",qop=auth,"
        "nc=([0-9a-f]{9}),cnonce=\"([0-9a-f]{1,4})\"\r\n");
    EXPECT_TRUE(std::regex_match(header, m, shape)) << header;
    // After a failed match there are no groups to check. The empty text returned then also fails
    // the caller's comparison.
    if (m.empty())
      return "";
    // Nonce, nc and client nonce are taken from the header itself and not from the record, so the
    // check uses only what a server receives. H(A1) is the plain kind, for which the two nonce
    // arguments do not matter and are left empty.
    EXPECT_EQ(m[2].str(),
              ServerResponse(ServerHA1(false, kUser, kRealm, kPassword, "", ""), m[1].str(),
                             m[3].str(), m[4].str(), "auth", false, "GET", kUri, ""));
    return m[3].str();
  }

  void SetUp() override {
    // A fixed seed gives the same client nonces in every run, so the test that expects two of them
    // to differ has a stable outcome.
    random_.Seed(99);
    CopyBounded(state_.username, kUser);
    CopyBounded(state_.password, kPassword);
  }

  PseudoRandom random_;
  DigestAuthState state_;
};

TEST_F(Conversation, NonceCountFollowsTheNonce) {
  Challenge("first");
  EXPECT_EQ(Request(), "000000001");
  EXPECT_EQ(Request(), "000000002");

  // Copied out now, because the next challenge overwrites the field.
  std::string cnonceBefore = state_.cnonce;
  Challenge("first");  // repeated nonce: the count goes on
  // Still 2 after the challenge, so the next request continues with 3. Starting again at 1 would
  // repeat a count already used with this nonce.
  EXPECT_EQ(state_.nonceCount, 2u);
  EXPECT_NE(std::string(state_.cnonce), cnonceBefore);
  EXPECT_EQ(Request(), "000000003");

  Challenge("second");  // new nonce: the count starts again
  EXPECT_EQ(state_.nonceCount, 0u);
  EXPECT_EQ(Request(), "000000001");
}

// Reading a challenge changes nothing; storing it is the request loop's choice. One without a
// nonce stores only its realm and draws no client nonce.
TEST(ChallengeValue, IsReadWithoutStoringAndStoredAsFarAsItGoes) {
  DigestAuthState state;
  CopyBounded(state.realm, "before");
  CopyBounded(state.nonce, "n1");
  CopyBounded(state.lastNonce, "n1");
  state.nonceCount = 3;
  PseudoRandom random;
  random.Seed(9);
  PseudoRandom untouched = random;

  const DigestChallenge noNonce = ReadDigestChallenge("WWW-Authenticate: Basic realm=\"r2\"");
  EXPECT_FALSE(noNonce.Usable());
  EXPECT_EQ(noNonce.realm, "r2");
  EXPECT_EQ(FieldText(state.realm), "before");
  EXPECT_EQ(StoreDigestChallenge(noNonce, state, random), 1);
  EXPECT_EQ(FieldText(state.realm), "r2");
  EXPECT_EQ(FieldText(state.nonce), "n1");
  EXPECT_EQ(state.nonceCount, 3u);
  EXPECT_EQ(random.Next(), untouched.Next());

  const DigestChallenge same = ReadDigestChallenge(
      "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n1\", qop=\"auth-int,auth\", "
      "algorithm=MD5-sess, opaque=\"op\"");
  ASSERT_TRUE(same.Usable());
  EXPECT_EQ(same.qop, "auth");
  EXPECT_EQ(same.algorithm, "MD5-sess");
  EXPECT_EQ(same.opaque, "op");
  EXPECT_EQ(StoreDigestChallenge(same, state, random), 0);
  EXPECT_EQ(state.nonceCount, 3u);  // the same nonce keeps counting
  EXPECT_EQ(FieldText(state.qop), "auth");
  EXPECT_EQ(FieldText(state.algorithm), "MD5-sess");
  EXPECT_NE(random.Next(), untouched.Next());  // the client nonce drew one value

  DigestChallenge renewed = same;
  renewed.nonce = "n2";
  EXPECT_EQ(StoreDigestChallenge(renewed, state, random), 0);
  EXPECT_EQ(state.nonceCount, 0u);
  EXPECT_EQ(FieldText(state.lastNonce), "n2");
}

}  // namespace
}  // namespace vrx::auth
