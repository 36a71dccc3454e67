// The command line's reading of a status page: its five values past NUL bytes, empty cells and
// HTML entities; and what an answer that is no status page is called.

#include "http/status_page.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

// Ends with the blank line that closes the headers, so whatever a case appends is body.
const std::string kHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

// The value does not follow its label directly: closing tags and a new cell stand between them.
// The line break at the end is what an empty cell must not be mistaken for.
std::string Row(const std::string& label, const std::string& cell) {
  return "<tr><td class=\"label\"><b>" + label + "</b></td><td>" + cell + "</td></tr>\n";
}

// `before` lands ahead of the table, where a case can put bytes that the search has to get past.
// The hardware version and serial number are fixed, so the table of cases varies only the other
// three values.
std::string Page(const std::string& before, const std::string& product, const std::string& mac,
                 const std::string& version) {
  return kHeaders + "<html><body>" + before + "<table>\n" + Row("Product Name:", product) +
         Row("MAC Address:", mac) + Row("Software Version:", version) +
         Row("Hardware Version:", "1.0.4") + Row("Serial Number:", "VX0712A0418263") +
         "</table></body></html>\n";
}

// Strings that may hold a NUL are std::string built with an explicit length, since a plain literal
// would be cut at the NUL: "VRX\0-0712" needs the 9. An expected empty string stands both for an
// empty cell and for a label that the page does not have.
struct ScrapeCase {
  const char* name;
  std::string response;
  std::string product, mac, version;
};

// Values hold at most 127 characters: 300 letters come back as 127. In the last row 126 letters, a
// blank and a "q" make 128; the cut drops the "q", and the blank then left at the end goes too,
// leaving 126. Numeric entities for 0 and 300 each become "?", while the malformed &#xZZ; stays as
// written.
const ScrapeCase kScrapeCases[] = {
    {"PlainPage", Page("", "VRX-0712", "00:0E:08:A1:2B:3C", "3.0.2"), "VRX-0712",
     "00:0E:08:A1:2B:3C", "3.0.2"},
    // A NUL byte anywhere before the table hid every value from a search that stops at it.
    {"NulBeforeTheTable", Page(std::string("nav\0igation", 11), "VRX-0712", "00:0E", "3.0.2"),
     "VRX-0712", "00:0E", "3.0.2"},
    {"NulInsideAValue", Page("", std::string("VRX\0-0712", 9), "00:0E", "3.0.2"),
     std::string("VRX\0-0712", 9), "00:0E", "3.0.2"},
    // An empty cell is an empty value, not the line break or the next row after it.
    {"EmptyCells", Page("", "", "", "3.0.2"), "", "", "3.0.2"},
    {"BlankCell", Page("", " \t", "00:0E", "\r\n 3.0.2 \n"), "", "00:0E", "3.0.2"},
    {"EmptyCellWithoutLineBreaks",
     kHeaders + "<tr><td>Product Name:</td><td></td></tr><tr><td>MAC Address:</td><td>00:0E</td>"
                "</tr>",
     "", "00:0E", ""},
    {"EmptyCellBeforeAnotherCell",
     kHeaders + "<tr><td>Product Name:</td><td></td><td>note</td></tr>", "", "", ""},
    {"LabelAtTheEndOfItsRow",
     kHeaders + "<tr><td>Product Name:</td></tr><tr><td>MAC Address:</td><td>00:0E</td></tr>", "",
     "00:0E", ""},
    {"NestedTagsInTheValueCell",
     kHeaders + "<td><b>Product Name:</b></td><td><font size=2><b>VRX-0712</b></font></td>",
     "VRX-0712", "", ""},
    {"EntitiesDecoded",
     Page("", "VRX&lt;0712&gt; &amp; &quot;x&quot; &#39;y&#39;", "&#65;&#x42;C",
          "3.0.2&nbsp;(GXc)"),
     "VRX<0712> & \"x\" 'y'", "ABC", "3.0.2 (GXc)"},
    {"UnknownEntitiesKept", Page("", "a&copy;b &c", "&#0;&#300;&#xZZ;", "3"), "a&copy;b &c",
     "??&#xZZ;", "3"},
    {"LabelInTheHeadersIsNotAValue",
     "HTTP/1.1 200 OK\r\nX-Note: Product Name:<b>fake</b>\r\n\r\n" + Row("Product Name:", "real"),
     "real", "", ""},
    {"LongValueCut", Page("", std::string(300, 'p'), "m", "v"), std::string(127, 'p'), "m", "v"},
    {"LongValueCutBeforeABlank", Page("", std::string(126, 'p') + " q", "m", "v"),
     std::string(126, 'p'), "m", "v"},
};

class Scrape : public testing::TestWithParam<ScrapeCase> {};

TEST_P(Scrape, ReadsTheFiveValues) {
  const ScrapeCase& c = GetParam();
  // The whole answer goes in, headers included, so skipping the headers is the scraper's job; the
  // row with a label inside a header depends on it.
  PageValues values = ScrapeStatusPage(c.response);
  EXPECT_EQ(values.productName, c.product);
  EXPECT_EQ(values.macAddress, c.mac);
  EXPECT_EQ(values.softwareVersion, c.version);
}

// The generator supplies the test name's suffix, which GoogleTest requires to be unique within the
// suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Scrape, testing::ValuesIn(kScrapeCases), test::RowName());

// The parameterised tests register as Table/Scrape, so this plain test can use the suite name
// Scrape without clashing with their fixture class.
TEST(Scrape, TheOtherTwoValuesToo) {
  PageValues values = ScrapeStatusPage(Page("", "p", "m", "v"));
  EXPECT_EQ(values.hardwareVersion, "1.0.4");
  EXPECT_EQ(values.serialNumber, "VX0712A0418263");
}

// `end` tells how receiving stopped. It decides the text when the headers are incomplete; an empty
// `problem` means that the answer counts as a status page.
struct ProblemCase {
  const char* name;
  std::string response;
  ReceiveEnd end;
  std::string problem;
};

// The status code is judged before the body: the 500 answer contains the label and is still "HTTP
// 500". "HT" could be the start of "HTTP", so it counts as cut off, not as another protocol. In
// the last row 17 bytes of status line, 3 of "X: " and 100 of filler make the 120 in the message.
const ProblemCase kProblemCases[] = {
    {"StatusPage", kHeaders + "<td>Product Name:</td><td>VRX</td>", ReceiveEnd::Closed, ""},
    {"HttpOneZero", "HTTP/1.0 200 OK\r\n\r\nProduct Name:", ReceiveEnd::Closed, ""},
    {"BareLineFeeds", "HTTP/1.1 200 OK\n\nProduct Name:", ReceiveEnd::Closed, ""},
    {"CutInTheBodyAfterTheLabel", kHeaders + "Product Name:</td><td>VR", ReceiveEnd::TimeLimit, ""},
    {"NulBeforeTheLabel", kHeaders + std::string("x\0y", 3) + "Product Name:", ReceiveEnd::Closed,
     ""},
    {"ServerError", "HTTP/1.1 500 Internal Server Error\r\n\r\nProduct Name:", ReceiveEnd::Closed,
     "HTTP 500"},
    {"Redirect", "HTTP/1.1 302 Found\r\nLocation: /login\r\n\r\n", ReceiveEnd::Closed, "HTTP 302"},
    {"Basic", "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: basic realm=\"x\"\r\n\r\n",
     ReceiveEnd::Closed, "asks for Basic authentication, which VRX devices do not use"},
    {"UnauthorizedWithoutChallenge", "HTTP/1.1 401 Unauthorized\r\n\r\n", ReceiveEnd::Closed,
     "HTTP 401"},
    {"ItWorks", kHeaders + "<html><body><h1>It works!</h1></body></html>", ReceiveEnd::Closed,
     "not a VRX status page (no Product Name)"},
    {"SshBanner", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", ReceiveEnd::Closed, "not HTTP"},
    {"RandomBytes", std::string("\x8f\x03\0\xff\x41", 5), ReceiveEnd::Closed, "not HTTP"},
    {"HttpWithoutStatus", "HTTP/1.1\r\n\r\nProduct Name:", ReceiveEnd::Closed, "not HTTP"},
    {"StatusNotThreeDigits", "HTTP/1.1 2000 OK\r\n\r\nProduct Name:", ReceiveEnd::Closed,
     "not HTTP"},
    {"ClosedInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Ty", ReceiveEnd::Closed,
     "closed before the end of the headers"},
    {"ClosedInTheFirstWord", "HT", ReceiveEnd::Closed, "closed before the end of the headers"},
    {"SilentInTheHeaders", "HTTP/1.1 200 OK\r\n", ReceiveEnd::Idle,
     "sent nothing for 10 s before the end of the headers"},
    {"SlowHeaders", "HTTP/1.1 200 OK\r\nCon", ReceiveEnd::TimeLimit,
     "no end of the headers within 60 s"},
    {"EndlessHeaders", "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'x'), ReceiveEnd::Full,
     "no end of the headers in 120 bytes"},
};

class Problem : public testing::TestWithParam<ProblemCase> {};

TEST_P(Problem, NamesWhatAnsweredInsteadOfAStatusPage) {
  const ProblemCase& c = GetParam();
  // The default limits have to agree with the 10 s and 60 s written in the expected texts.
  EXPECT_EQ(StatusPageProblem(c.response, c.end, ExchangeLimits{}), c.problem);
}

INSTANTIATE_TEST_SUITE_P(Table, Problem, testing::ValuesIn(kProblemCases), test::RowName());

}  // namespace
}  // namespace vrx::http
