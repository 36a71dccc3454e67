// What one exchange's answer means for its request: the challenge stored, the answer read once by
// the front end's reading, and whether the request ends or asks again at once.

#include "upgrade/device_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "support/named_case.h"

namespace vrx::upgrade {
namespace {

using test::PrintTo;

// The version cell has a space on each side, so the two readings can be told apart: the faithful
// one gives " 3.0.2 ", the strict one "3.0.2".
const std::string kPage =
    "HTTP/1.1 200 OK\r\n\r\n<tr><td>Product Name:</td><td>VRX-0712</td></tr>"
    "<tr><td>Software Version:</td><td> 3.0.2 </td></tr>";
// An error page that still carries a version label. Both readings find the 9.9, so whether it
// counts as an answer hangs on the reading and the request kind, not on what could be read.
const std::string kServerError =
    "HTTP/1.1 500 Internal Server Error\r\n\r\n<td>Software Version:</td><td>9.9</td>";
// n2 differs from the n1 that the test stores as the last nonce used, so new credentials can be
// made for it and the request repeated.
const std::string kNewNonce =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"n2\"\r\n\r\n";
// Repeats the n1 the test stores as already used: the credentials sent with it were turned down,
// so repeating the request would bring nothing new.
const std::string kSameNonce =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"n1\"\r\n\r\n";
const std::string kBasic =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"router\"\r\n\r\n"
    "<td>Software Version:</td><td>1.1</td>";

constexpr auto kFaithful = http::PageReading::Faithful;
constexpr auto kStrict = http::PageReading::Strict;
constexpr auto kStatus = RequestKind::StatusPage;
constexpr auto kOther = RequestKind::Other;

struct AnswerCase {
  const char* name;
  http::PageReading reading;
  RequestKind kind;
  std::string answer;
  // Whether a password is stored before the answer comes; without one, a usable challenge ends as
  // PasswordRequired.
  bool password;
  // True when this exchange is itself the repeat after a challenge. It keeps the immediate repeats
  // to one: the same kNewNonce gives againAtOnce true when this is false, and false when this is
  // true.
  bool retried;
  RequestOutcome outcome;
  bool againAtOnce;
  std::string infoVersion;  // device.info's (it held "old")
  std::string pageVersion;  // device.page's
  std::string notADevice;
  int32_t received;  // -1: a challenge
  std::string realm;
};

std::vector<AnswerCase> AnswerCases() {
  const int32_t page = static_cast<int32_t>(kPage.size());
  return {
      {"WizardReadsTheLabelsAsTheyStand", kFaithful, kStatus, kPage, false, false,
       RequestOutcome::Answered, false, " 3.0.2 ", "", "", page, "r0"},
      {"CommandLineReadsThePageStrictlyOnly", kStrict, kStatus, kPage, false, false,
       RequestOutcome::Answered, false, "old", "3.0.2", "", page, "r0"},
      {"CommandLineNamesWhatIsNoStatusPage", kStrict, kStatus, kServerError, false, false,
       RequestOutcome::NotADevice, false, "old", "9.9", "HTTP 500",
       static_cast<int32_t>(kServerError.size()), "r0"},
      {"WizardTakesAnyAnswer", kFaithful, kStatus, kServerError, false, false,
       RequestOutcome::Answered, false, "9.9", "", "", static_cast<int32_t>(kServerError.size()),
       "r0"},
      {"UpgradeRequestNeedsNoStatusPage", kStrict, kOther, kServerError, false, false,
       RequestOutcome::Answered, false, "9.9", "", "", static_cast<int32_t>(kServerError.size()),
       "r0"},
      {"NothingIsNoAnswer", kStrict, kStatus, "", true, false, RequestOutcome::NoAnswer, false,
       "old", "", "", 0, "r0"},
      {"ChallengeWithoutPassword", kFaithful, kStatus, kNewNonce, false, false,
       RequestOutcome::PasswordRequired, false, "old", "", "", -1, "vrx"},
      {"NewNonceIsAnsweredAtOnce", kFaithful, kStatus, kNewNonce, true, false,
       RequestOutcome::PasswordRefused, true, "old", "", "", -1, "vrx"},
      {"NewNonceOnlyOnce", kStrict, kOther, kNewNonce, true, true, RequestOutcome::PasswordRefused,
       false, "old", "", "", -1, "vrx"},
      {"SameNonceRefusesThePassword", kFaithful, kStatus, kSameNonce, true, false,
       RequestOutcome::PasswordRefused, false, "old", "", "", -1, "vrx"},
      // No nonce: no challenge to answer, but its realm is kept, and the page is read.
      {"UnusableChallengeIsAnAnswer", kFaithful, kOther, kBasic, true, false,
       RequestOutcome::Answered, false, "1.1", "", "", static_cast<int32_t>(kBasic.size()),
       "router"},
  };
}

class ExchangeAnswer : public testing::TestWithParam<AnswerCase> {};

// The device starts as if one request had already used nonce n1, and the fields hold recognisable
// values, so an expected "old" or "r0" proves that TakeAnswer left that field alone.
TEST_P(ExchangeAnswer, IsStoredReadOnceAndJudged) {
  const AnswerCase& c = GetParam();
  DeviceState device;
  CopyBounded(device.info.softwareVersion, "old");
  CopyBounded(device.digest.realm, "r0");
  CopyBounded(device.digest.nonce, "n1");
  CopyBounded(device.digest.lastNonce, "n1");
  device.digest.nonceCount = 1;
  if (c.password)
    CopyBounded(device.digest.password, "s3cret");
  StepSettings settings;
  settings.pageReading = c.reading;
  // A value no byte count can have: finding it afterwards shows that TakeAnswer wrote nothing
  // through the pointer.
  int32_t bytes = -99;

  const ExchangeVerdict verdict =
      TakeAnswer(device, settings, c.kind, http::Response(c.answer, http::ReceiveEnd::Closed),
                 c.retried, &bytes);
  EXPECT_EQ(verdict.outcome, c.outcome);
  EXPECT_EQ(verdict.againAtOnce, c.againAtOnce);
  EXPECT_EQ(FieldText(device.info.softwareVersion), c.infoVersion);
  EXPECT_EQ(device.page.softwareVersion, c.pageVersion);
  EXPECT_EQ(device.notADevice, c.notADevice);
  EXPECT_EQ(device.received, c.received);
  // A challenge (-1) and an empty answer (0) both leave the -99 standing; an answer with bytes
  // reports the same count here as in device.received.
  EXPECT_EQ(bytes, c.received > 0 ? c.received : -99);
  EXPECT_EQ(FieldText(device.digest.realm), c.realm);
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeAnswer, testing::ValuesIn(AnswerCases()), test::RowName());

TEST(ExchangeRequest, CarriesCredentialsOnlyOnceAPasswordIsKnown) {
  DeviceState device;
  device.address = 0x0A01000D;
  StepSettings settings;
  EXPECT_EQ(ExchangeRequest(device, settings, kStatusPageUri),
            "GET /admin/advanced HTTP/1.1\r\nHost: 10.1.0.13\r\n\r\n");
  // Without a password no Authorization header is made, so no use of a nonce may be counted.
  EXPECT_EQ(device.digest.nonceCount, 0u);

  CopyBounded(device.digest.username, "admin");
  CopyBounded(device.digest.password, "s3cret");
  CopyBounded(device.digest.realm, "vrx");
  CopyBounded(device.digest.nonce, "n1");
  const std::string request = ExchangeRequest(device, settings, "/admin/upgrade?tftp://x");
  // Building the request changes the device: the nonce's use is counted and the URI is kept in the
  // digest state, so a request built twice counts twice.
  EXPECT_EQ(device.digest.nonceCount, 1u);
  EXPECT_EQ(FieldText(device.digest.uri), "/admin/upgrade?tftp://x");
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test. The header's remaining fields are not compared.
  EXPECT_EQ(request.rfind("GET /admin/upgrade?tftp://x HTTP/1.1\r\nHost: 10.1.0.13\r\n"
                          "Authorization: Digest username=\"admin\",realm=\"vrx\",nonce=\"n1\",",
                          0),
            0u)
      << request;
  // The header block must still end in an empty line once the Authorization line has been added.
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace vrx::upgrade
