/*
 * Tables of inputs and expected results drive the Digest verifier, the challenge writer, the nonce
 * keeper, the upgrade URI parser and the Digest command-line options. For the wizard rows a
 * DigestInput is hashed by DigestResponse and laid out by WizardStyleHeader, then VerifyDigest
 * judges the header against DigestSettings, the request URI and the current nonce. The client side
 * of that arithmetic comes from test_md5.h, so an accepted row means two separate implementations
 * agree. Rows start from a shared matching pair of client input and device settings and change
 * copies of it, which ties a refusal to the one thing that differs.
 */
#include "digest_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http_server.h"
#include "options.h"
#include "test_md5.h"

namespace devsim {
namespace {

using devsim_test::DigestInput;
using devsim_test::DigestResponse;
using devsim_test::WizardStyleHeader;

// RFC 2617 section 3.5, verbatim apart from the line folding.
const char kRfcHeader[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// Must equal the nonce inside kRfcHeader: the verifier takes the current nonce as an argument of
// its own and compares the two.
const char kRfcNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char kRfcOpaque[] = "5ccc069c403ebaf9f0171e9517f40e41";

// The qop is fixed to "auth" and the fields not set here keep the defaults of DigestSettings. The
// result is returned by value, so a row can change its copy freely.
DigestSettings Settings(const char* user, const char* password, const char* realm,
                        const char* opaque) {
  DigestSettings settings;
  settings.user = user;
  settings.password = password;
  settings.realm = realm;
  settings.qop = "auth";
  settings.opaque = opaque;
  return settings;
}

// The password is not in the header, so only the response can show that it fits, down to the case
// of the letters.
DigestSettings RfcSettings() {
  return Settings("Mufasa", "Circle Of Life", "testrealm@host.com", kRfcOpaque);
}

// The password holds a colon and a blank on purpose. A1 joins its parts with colons, giving
// "admin:VRX Web Admin:pa:ss word", so the password's own colon must go into the hash unescaped.
// The URI likewise carries colons and slashes in its query and is hashed whole.
DigestInput WizardInput() {
  DigestInput in{.user = "admin",
                 .realm = "VRX Web Admin",
                 .password = "pa:ss word",
                 .nonce = "4b1e0c55aa93f0d2",
                 .cnonce = "3c9",
                 .nc = "000000001",  // nine digits, as the wizard counts
                 .qop = "auth",
                 .uri = "/admin/upgrade?tftp://10.1.0.2:69/vrx1f3a.bi1"};
  return in;
}

// User, password and realm must stay equal to those of WizardInput, and "0pq" to the opaque given
// to WizardStyleHeader, or the accepted rows fail.
DigestSettings WizardSettings() {
  return Settings("admin", "pa:ss word", "VRX Web Admin", "0pq");
}

// The name becomes part of the test name, so it must be unique in the table and made of letters,
// digits and underscores.
struct VerifyCase {
  const char* name;
  DigestSettings settings;
  std::string header;
  std::string requestUri;
  std::string currentNonce;
  DigestVerdict verdict;
};

// A function rather than a literal table, because the wizard headers are computed from their
// inputs. The inner blocks keep changed copies local, so no change leaks into a later row.
std::vector<VerifyCase> VerifyCases() {
  std::vector<VerifyCase> cases;
  const std::string rfcUri = "/dir/index.html";
  cases.push_back(
      {"RfcExample", RfcSettings(), kRfcHeader, rfcUri, kRfcNonce, DigestVerdict::kAccepted});
  {
    DigestSettings wrongPassword = RfcSettings();
    // One letter differs in case from the real password, which is enough to change H(A1) and with
    // it the response.
    wrongPassword.password = "Circle of Life";
    cases.push_back({"RfcWrongPassword", wrongPassword, kRfcHeader, rfcUri, kRfcNonce,
                     DigestVerdict::kWrongResponse});
  }
  // The response is still right for the URI named in the header, so only comparing that URI with
  // the requested one can refuse it.
  cases.push_back({"RfcOtherRequestUri", RfcSettings(), kRfcHeader, "/dir/other.html", kRfcNonce,
                   DigestVerdict::kUriMismatch});
  // The header correctly answers an older nonce. That has to be told apart from a wrong password,
  // hence a stale verdict and not a wrong response.
  cases.push_back({"RfcReplacedNonce", RfcSettings(), kRfcHeader, rfcUri, "0123456789abcdef",
                   DigestVerdict::kStaleNonce});
  {
    DigestSettings otherOpaque = RfcSettings();
    // The opaque is not part of the hash, so the response still fits and only a direct comparison
    // notices the difference.
    otherOpaque.opaque = "ffff";
    cases.push_back({"RfcOtherOpaque", otherOpaque, kRfcHeader, rfcUri, kRfcNonce,
                     DigestVerdict::kOpaqueMismatch});
  }
  {
    DigestSettings otherUser = RfcSettings();
    // Another configured user also changes H(A1), so the response no longer fits either; the row
    // requires the user to be the reported reason.
    otherUser.user = "Simba";
    cases.push_back(
        {"RfcOtherUser", otherUser, kRfcHeader, rfcUri, kRfcNonce, DigestVerdict::kWrongUser});
  }

  const DigestInput in = WizardInput();
  const DigestSettings wizard = WizardSettings();
  cases.push_back({"WizardNineDigitNc", wizard,
                   WizardStyleHeader(in, "MD5", "0pq", DigestResponse(in)), in.uri, in.nonce,
                   DigestVerdict::kAccepted});
  {
    // The response made from an eight-digit nc does not fit a nine-digit nc text.
    DigestInput eight = in;
    // Both texts count to 1, but "00000001" and "000000001" hash differently. A verifier that
    // reformatted the count to eight digits would accept this row and refuse the one above.
    eight.nc = "00000001";
    cases.push_back({"WizardNcTextHashedAsSent", wizard,
                     WizardStyleHeader(in, "MD5", "0pq", DigestResponse(eight)), in.uri, in.nonce,
                     DigestVerdict::kWrongResponse});
  }
  // The header still contains algorithm=\"\", so this covers a parameter that is present but
  // empty, not one that is left out.
  cases.push_back({"WizardEmptyAlgorithmMeansMd5", wizard,
                   WizardStyleHeader(in, "", "0pq", DigestResponse(in)), in.uri, in.nonce,
                   DigestVerdict::kAccepted});
  // An empty opaque makes WizardStyleHeader drop the parameter, so this row covers its absence
  // where RfcOtherOpaque covers a different value.
  cases.push_back({"WizardMissingOpaque", wizard,
                   WizardStyleHeader(in, "MD5", "", DigestResponse(in)), in.uri, in.nonce,
                   DigestVerdict::kOpaqueMismatch});
  {
    // md5-sess: the device makes the session key from the inner H(A1)'s bytes; with
    // --md5-sess-ha1 hex, from its hex text. Each refuses the other form.
    DigestSettings sess = wizard;
    // The headers below spell it "md5-sess", so the accepted rows also require the algorithm to be
    // compared without regard to case.
    sess.algorithm = "MD5-sess";
    DigestSettings hexSess = sess;
    hexSess.sessionKey = DigestSettings::SessionKey::kHex;
    DigestInput binaryIn = in;
    binaryIn.session = true;
    DigestInput hexIn = binaryIn;
    hexIn.hexSessionKey = true;
    // The two headers differ only in the response. The session key hashes either the 16 raw bytes
    // of the inner digest or its 32 hex characters, followed by the same nonce and cnonce.
    const std::string binaryHeader =
        WizardStyleHeader(binaryIn, "md5-sess", "0pq", DigestResponse(binaryIn));
    const std::string hexHeader =
        WizardStyleHeader(hexIn, "md5-sess", "0pq", DigestResponse(hexIn));
    cases.push_back({"Md5SessBinaryInnerDigest", sess, binaryHeader, in.uri, in.nonce,
                     DigestVerdict::kAccepted});
    cases.push_back({"Md5SessBinaryRefusesHex", sess, hexHeader, in.uri, in.nonce,
                     DigestVerdict::kWrongResponse});
    cases.push_back(
        {"Md5SessHexInnerDigest", hexSess, hexHeader, in.uri, in.nonce, DigestVerdict::kAccepted});
    cases.push_back({"Md5SessHexRefusesBinary", hexSess, binaryHeader, in.uri, in.nonce,
                     DigestVerdict::kWrongResponse});
    // The response is correct for plain MD5, yet the verdict must name the algorithm, since the
    // device asked for a session key.
    cases.push_back({"Md5SessClientSaysMd5", sess,
                     WizardStyleHeader(in, "MD5", "0pq", DigestResponse(in)), in.uri, in.nonce,
                     DigestVerdict::kAlgorithmMismatch});
  }
  {
    // A qop list is answered with one of its tokens, hashed with that token; never the list.
    DigestSettings list = wizard;
    list.qop = "auth,auth-int";
    DigestInput intIn = in;
    intIn.qop = "auth-int";
    DigestInput wholeList = in;
    // The qop is written without quotes, so the header reads qop=auth,auth-int and the comma ends
    // the value, leaving "auth-int" as a parameter with no equals sign.
    wholeList.qop = "auth,auth-int";
    DigestInput other = in;
    other.qop = "auth-conf";
    cases.push_back({"QopListAnsweredWithAuth", list,
                     WizardStyleHeader(in, "MD5", "0pq", DigestResponse(in)), in.uri, in.nonce,
                     DigestVerdict::kAccepted});
    cases.push_back({"QopListAnsweredWithAuthInt", list,
                     WizardStyleHeader(intIn, "MD5", "0pq", DigestResponse(intIn)), in.uri,
                     in.nonce, DigestVerdict::kAccepted});
    // Bare, as the wizard used to send it, the list does not even parse.
    cases.push_back({"QopListAnsweredWithTheList", list,
                     WizardStyleHeader(wholeList, "MD5", "0pq", DigestResponse(wholeList)), in.uri,
                     in.nonce, DigestVerdict::kMalformed});
    // The response is hashed with "auth-conf" as well and is consistent in itself; the refusal
    // rests on the token not being in the offered list.
    cases.push_back({"QopListAnsweredWithAnother", list,
                     WizardStyleHeader(other, "MD5", "0pq", DigestResponse(other)), in.uri,
                     in.nonce, DigestVerdict::kQopMismatch});
  }
  {
    DigestSettings authInt = wizard;
    authInt.qop = "auth-int";
    DigestInput intIn = in;
    intIn.qop = "auth-int";
    // With auth-int, A2 gets a third part, the hash of the body. A GET has none, so both sides
    // must use the MD5 of the empty string.
    cases.push_back({"AuthIntHashesEmptyBody", authInt,
                     WizardStyleHeader(intIn, "MD5", "0pq", DigestResponse(intIn)), in.uri,
                     in.nonce, DigestVerdict::kAccepted});
    cases.push_back({"AuthIntRequiredButAuthSent", authInt,
                     WizardStyleHeader(in, "MD5", "0pq", DigestResponse(in)), in.uri, in.nonce,
                     DigestVerdict::kQopMismatch});
  }
  {
    DigestSettings noQop = wizard;
    noQop.qop.clear();
    DigestInput plain = in;
    // Without a qop the header also loses nc and cnonce, and the response takes the older form:
    // H(A1), nonce and H(A2) joined by colons.
    plain.qop.clear();
    cases.push_back({"NoQop", noQop, WizardStyleHeader(plain, "MD5", "0pq", DigestResponse(plain)),
                     in.uri, in.nonce, DigestVerdict::kAccepted});
    // The response is right for "auth", but a client may not choose a qop that the challenge did
    // not offer.
    cases.push_back({"QopSentButNotOffered", noQop,
                     WizardStyleHeader(in, "MD5", "0pq", DigestResponse(in)), in.uri, in.nonce,
                     DigestVerdict::kQopMismatch});
  }
  {
    DigestInput badNc = in;
    // The bad count is hashed as it stands, so the response fits and only the check for hex digits
    // can refuse it.
    badNc.nc = "00000000g";
    cases.push_back({"NonHexNc", wizard,
                     WizardStyleHeader(badNc, "MD5", "0pq", DigestResponse(badNc)), in.uri,
                     in.nonce, DigestVerdict::kBadNonceCount});
  }
  cases.push_back({"NoHeader", wizard, "", in.uri, in.nonce, DigestVerdict::kNoCredentials});
  // Another scheme has a verdict of its own, apart from an absent header and from Digest text that
  // does not parse.
  cases.push_back({"BasicScheme", wizard, "Basic YWRtaW46cGFzcw==", in.uri, in.nonce,
                   DigestVerdict::kNotDigest});
  cases.push_back({"UnclosedQuote", wizard, "Digest username=\"admin", in.uri, in.nonce,
                   DigestVerdict::kMalformed});
  // The opaque is absent here too, which alone would give kOpaqueMismatch as in
  // WizardMissingOpaque. The missing response must therefore be reported ahead of it.
  cases.push_back({"NoResponse", wizard,
                   "Digest username=\"admin\",realm=\"VRX Web Admin\",nonce=\"4b1e0c55aa93f0d2\","
                   "uri=\"/admin/advanced\"",
                   "/admin/advanced", in.nonce, DigestVerdict::kMissingParameter});
  return cases;
}

class VerifyDigestTest : public testing::TestWithParam<VerifyCase> {};

// The method is GET throughout, matching the default in DigestInput and the RFC example; it is
// part of A2, so another method would break the accepted rows.
TEST_P(VerifyDigestTest, Verdict) {
  const VerifyCase& c = GetParam();
  const DigestCheck check = VerifyDigest(c.settings, c.header, "GET", c.requestUri, c.currentNonce);
  EXPECT_EQ(check.verdict, c.verdict) << "got " << DigestVerdictName(check.verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyDigestTest, testing::ValuesIn(VerifyCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Compares the device's own result with the published text, a check that does not depend on
// test_md5.h. The count must come back as text with its leading zeros.
TEST(VerifyDigestTest, RfcExampleComputesThePublishedResponse) {
  const DigestCheck check =
      VerifyDigest(RfcSettings(), kRfcHeader, "GET", "/dir/index.html", kRfcNonce);
  EXPECT_EQ(check.expected, "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(check.nonceCount, "00000001");
}

// A challenge has the same shape as credentials, a scheme followed by comma-separated parameters,
// so the credentials parser can read it back. A missing parameter makes at() throw, which fails
// the test.
TEST(DigestChallengeTest, ChallengeCarriesWhatAClientMustEcho) {
  DigestSettings settings = WizardSettings();
  settings.algorithm = "MD5-sess";
  const auto params = ParseDigestCredentials(DigestChallenge(settings, "n0nce", true));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->at("realm"), "VRX Web Admin");
  EXPECT_EQ(params->at("nonce"), "n0nce");
  EXPECT_EQ(params->at("qop"), "auth");
  EXPECT_EQ(params->at("opaque"), "0pq");
  EXPECT_EQ(params->at("algorithm"), "MD5-sess");
  EXPECT_EQ(params->at("stale"), "true");
}

struct ChallengeCase {
  const char* name;
  std::string algorithm;
  std::string qop;
  bool bareTokens;
  std::string expected;
};

class DigestChallengeText : public testing::TestWithParam<ChallengeCase> {};

// The whole text is compared, so order, blanks and quotes count. The last argument is false here
// and no stale parameter may appear, while the test above passes true and expects one.
TEST_P(DigestChallengeText, IsExact) {
  const ChallengeCase& c = GetParam();
  DigestSettings settings = WizardSettings();
  settings.algorithm = c.algorithm;
  settings.qop = c.qop;
  settings.bareTokens = c.bareTokens;
  EXPECT_EQ(DigestChallenge(settings, "n0nce", false), c.expected);
}

// Bare tokens affect qop and algorithm only; realm, nonce and opaque stay quoted. A qop list keeps
// its quotes even then, because its comma would otherwise read as the end of the parameter. An
// empty qop is left out altogether.
INSTANTIATE_TEST_SUITE_P(
    Forms, DigestChallengeText,
    testing::Values(
        ChallengeCase{"Quoted", "MD5", "auth", false,
                      "Digest realm=\"VRX Web Admin\", qop=\"auth\", nonce=\"n0nce\", "
                      "opaque=\"0pq\", algorithm=\"MD5\""},
        ChallengeCase{"QuotedList", "MD5-sess", "auth,auth-int", false,
                      "Digest realm=\"VRX Web Admin\", qop=\"auth,auth-int\", nonce=\"n0nce\", "
                      "opaque=\"0pq\", algorithm=\"MD5-sess\""},
        ChallengeCase{"Bare", "MD5-sess", "auth-int", true,
                      "Digest realm=\"VRX Web Admin\", qop=auth-int, nonce=\"n0nce\", "
                      "opaque=\"0pq\", algorithm=MD5-sess"},
        ChallengeCase{"BareKeepsAListQuoted", "MD5", "auth-int,auth", true,
                      "Digest realm=\"VRX Web Admin\", qop=\"auth-int,auth\", nonce=\"n0nce\", "
                      "opaque=\"0pq\", algorithm=MD5"},
        ChallengeCase{"BareWithoutQop", "MD5", "", true,
                      "Digest realm=\"VRX Web Admin\", nonce=\"n0nce\", opaque=\"0pq\", "
                      "algorithm=MD5"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct NonceCase {
  const char* mode;
  // Event per step: 'c' challenge, 'a' accepted request, 'r' restart; and whether the nonce
  // is new after it.
  std::vector<std::pair<char, bool>> steps;
};

class NonceKeeperTest : public testing::TestWithParam<NonceCase> {};

TEST_P(NonceKeeperTest, ReplacesTheNonceWhenItsModeSays) {
  NonceKeeper::Mode mode{};
  std::uint32_t after = 0;
  // Stops here on failure, since the keeper would otherwise be built from values that were never
  // parsed.
  ASSERT_TRUE(ParseNonceMode(GetParam().mode, mode, after));
  NonceKeeper keeper(mode, after, 42);
  int step = 0;
  for (const auto& [event, changes] : GetParam().steps) {
    // Held as a copy, so the old text is still there to compare after the keeper has moved on.
    const std::string before = keeper.Current();
    if (event == 'c') {
      keeper.OnChallenge();
    } else if (event == 'a') {
      keeper.OnAccepted();
    } else {
      // Any letter other than 'c' and 'a' lands here, so a mistyped step counts as a restart.
      keeper.OnRestart();
    }
    // Checked in both directions: a nonce replaced too early fails just like one that was kept too
    // long.
    EXPECT_EQ(keeper.Current() != before, changes) << "step " << step;
    ++step;
  }
}

// With "after:2" the first accepted request keeps the nonce and the second replaces it. The count
// then starts again, so the third keeps and the fourth replaces. Challenges do not change it in
// that mode, and a restart changes it in the modes other than "keep".
INSTANTIATE_TEST_SUITE_P(
    Modes, NonceKeeperTest,
    testing::Values(
        NonceCase{"keep", {{'c', false}, {'a', false}, {'c', false}, {'r', false}}},
        NonceCase{"rotate", {{'c', true}, {'a', false}, {'c', true}, {'r', true}}},
        NonceCase{
            "after:2",
            {{'c', false}, {'a', false}, {'a', true}, {'a', false}, {'a', true}, {'r', true}}}));

// A count of zero is refused, and so is "after:3x", which a parser that stopped at the first
// non-digit would take for 3.
TEST(ParseNonceModeTest, RejectsWhatIsNotAMode) {
  for (const char* text : {"after:0", "after:", "after:x", "after:3x", "sometimes", ""}) {
    NonceKeeper::Mode mode{};
    std::uint32_t after = 0;
    EXPECT_FALSE(ParseNonceMode(text, mode, after)) << text;
  }
}

// Address, port and file are compared only for valid rows; the others fill them with blanks and
// zero.
struct UpgradeUriCase {
  const char* uri;
  bool valid;
  const char* address;
  std::uint16_t port;
  const char* file;
};

class ParseUpgradeUriTest : public testing::TestWithParam<UpgradeUriCase> {};

TEST_P(ParseUpgradeUriTest, Parses) {
  const auto target = ParseUpgradeUri(GetParam().uri);
  // Must come first: it ends the test when the parser's verdict is wrong, and the fields are read
  // only if there is a target.
  ASSERT_EQ(target.has_value(), GetParam().valid);
  if (target) {
    EXPECT_EQ(target->address, GetParam().address);
    EXPECT_EQ(target->port, GetParam().port);
    EXPECT_EQ(target->file, GetParam().file);
  }
}

// The file keeps its leading slash, and a lone slash is no file. The port is mandatory and must
// fit 16 bits: 70000 cut down to 16 bits would pass as 4464.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUpgradeUriTest,
    testing::Values(UpgradeUriCase{"/admin/upgrade?tftp://10.1.0.2:69/vrx1f3a.bi1", true,
                                   "10.1.0.2", 69, "/vrx1f3a.bi1"},
                    UpgradeUriCase{"/admin/upgrade?tftp://127.0.0.1:40123/a/b", true, "127.0.0.1",
                                   40123, "/a/b"},
                    UpgradeUriCase{"/admin/upgrade?tftp://10.1.0.2/vrx1f3a.bi1", false, "", 0, ""},
                    UpgradeUriCase{"/admin/upgrade?tftp://10.1.0.2:0/f", false, "", 0, ""},
                    UpgradeUriCase{"/admin/upgrade?tftp://10.1.0.2:70000/f", false, "", 0, ""},
                    UpgradeUriCase{"/admin/upgrade?tftp://300.1.0.2:69/f", false, "", 0, ""},
                    UpgradeUriCase{"/admin/upgrade?tftp://10.1.0.2:69/", false, "", 0, ""},
                    UpgradeUriCase{"/admin/upgrade?http://10.1.0.2:69/f", false, "", 0, ""}));

// The Digest options of the command line.
struct DigestOptionCase {
  const char* name;
  std::vector<std::string> args;
  // When false, the parse must fail and the fields after this one are not looked at.
  bool valid;
  std::string qop;
  DigestSettings::SessionKey sessionKey;
  bool bareTokens;
};

class DigestOptions : public testing::TestWithParam<DigestOptionCase> {};

TEST_P(DigestOptions, Parse) {
  const DigestOptionCase& c = GetParam();
  Options options;
  std::string error;
  const ParseOutcome outcome = ParseOptions(c.args, options, error);
  // The error text is printed with a mismatch, so an unexpected refusal says why.
  ASSERT_EQ(outcome, c.valid ? ParseOutcome::kRun : ParseOutcome::kError) << error;
  if (c.valid) {
    EXPECT_EQ(options.digest.qop, c.qop);
    EXPECT_EQ(options.digest.sessionKey, c.sessionKey);
    EXPECT_EQ(options.digest.bareTokens, c.bareTokens);
  }
}

constexpr auto kBinary = DigestSettings::SessionKey::kBinary;
constexpr auto kHex = DigestSettings::SessionKey::kHex;

// "none" becomes an empty qop, the same form the NoQop row of the verifier uses. A list keeps the
// order it was given in, and an empty token is refused in the middle as well as after a trailing
// comma.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestOptions,
    testing::Values(
        DigestOptionCase{"Defaults", {}, true, "auth", kBinary, false},
        DigestOptionCase{"NoQop", {"--qop", "none"}, true, "", kBinary, false},
        DigestOptionCase{
            "QopList", {"--qop", "auth-int,auth"}, true, "auth-int,auth", kBinary, false},
        DigestOptionCase{"QopUnknown", {"--qop", "auth-conf"}, false, "", kBinary, false},
        DigestOptionCase{"QopEmptyToken", {"--qop", "auth,,auth-int"}, false, "", kBinary, false},
        DigestOptionCase{"QopTrailingComma", {"--qop", "auth,"}, false, "", kBinary, false},
        DigestOptionCase{"HexSessionKey", {"--md5-sess-ha1", "hex"}, true, "auth", kHex, false},
        DigestOptionCase{
            "BinarySessionKey", {"--md5-sess-ha1", "binary"}, true, "auth", kBinary, false},
        DigestOptionCase{"OtherSessionKey", {"--md5-sess-ha1", "text"}, false, "", kBinary, false},
        DigestOptionCase{"BareTokens", {"--bare-tokens"}, true, "auth", kBinary, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace devsim
