/*
 * Pins down the normalised transcript text and the folding of TFTP lock-step lines. The Trace
 * objects here never open a file, because the normalising methods work without one. Placeholder
 * numbers live in the object, so every new Trace starts counting at 1, and the order of calls
 * within a test decides the expected numbers. Folding is a free function without state, checked by
 * one parameterised body over a table of rows.
 */
#include "trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devsim {
namespace {

using Lines = std::vector<std::string>;

// Two runs of the same exchange differ in the nonces, client nonces, responses and the file
// name; the normalised heads must not.
TEST(TraceTest, RequestHeadsOfTwoRunsNormaliseAlike) {
  // The file argument lands both in the request line and in the uri value, so one head also checks
  // that a repeated name keeps its number.
  auto head = [](const char* nonce, const char* cnonce, const char* response, const char* file) {
    return "GET /admin/upgrade?tftp://10.1.0.2:69/vrx" + std::string(file) +
           ".bi1 HTTP/1.1\r\nHost: 10.1.0.13\r\nAuthorization: Digest username=\"admin\","
           "nonce=\"" +
           nonce + "\",uri=\"/vrx" + file + ".bi1\",response=\"" + response +
           "\",nc=000000001,cnonce=\"" + cnonce + "\"\r\n\r\n";
  };
  Trace first;
  Trace second;
  const Lines a = first.RequestHead(head("n0nce", "c1", "0123abcd", "1f3a"));
  const Lines b = second.RequestHead(head("other", "c9c9", "ffff0000", "7"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (Lines{"> GET /admin/upgrade?tftp://10.1.0.2:69/vrx<name-1>.bi1 HTTP/1.1\\r\\n",
                      "> Host: 10.1.0.13\\r\\n",
                      "> Authorization: Digest username=\"admin\",nonce=\"<nonce-1>\","
                      "uri=\"/vrx<name-1>.bi1\",response=\"<response>\",nc=000000001,"
                      "cnonce=\"<cnonce-1>\"\\r\\n",
                      "> \\r\\n"}));
}

// The placeholders count in order of first appearance, across requests and challenges, so that
// a reused value and a new one stay told apart.
TEST(TraceTest, PlaceholdersCountNewValuesAndRepeatOldOnes) {
  Trace trace;
  EXPECT_EQ(trace.Nonce("aaa"), "<nonce-1>");
  // The same text serves as nonce and client nonce: the two kinds count in separate maps, so "aaa"
  // is number 1 in both.
  const Lines reused = trace.RequestHead("X: nonce=\"aaa\", cnonce=\"aaa\"\r\n");
  EXPECT_EQ(reused, Lines{"> X: nonce=\"<nonce-1>\", cnonce=\"<cnonce-1>\"\\r\\n"});
  const Lines fresh = trace.RequestHead("X: cnonce=\"bbb\",nonce=\"bbb\"\r\n");
  EXPECT_EQ(fresh, Lines{"> X: cnonce=\"<cnonce-2>\",nonce=\"<nonce-2>\"\\r\\n"});
  EXPECT_EQ(trace.Nonce("aaa"), "<nonce-1>");
}

TEST(TraceTest, EveryByteOfAHeadIsVisible) {
  Trace trace;
  // The explicit length covers the whole literal. Its first line ends in a bare \n, so no \r may
  // show up there.
  EXPECT_EQ(trace.RequestHead(std::string("A\tb\\\x80\nC\r\n", 9)),
            (Lines{"> A\\x09b\\\\\\x80\\n", "> C\\r\\n"}));
}

// Only the ports the system picks for a socket bound to port 0 vary by run.
TEST(TraceTest, OnlyEphemeralPortsBecomePlaceholders) {
  Trace trace;
  // Without Open the range stays at its defaults, 32768 to 60999, so 23456 is printed as it is and
  // 40001 is replaced.
  EXPECT_EQ(trace.Port(69), "69");
  EXPECT_EQ(trace.Port(23456), "23456");
  EXPECT_EQ(trace.Address("127.0.0.1:80"), "127.0.0.1:80");
  EXPECT_EQ(trace.Address("127.0.0.1:40001"), "127.0.0.1:<port-1>");
  EXPECT_EQ(trace.Port(40002), "<port-2>");
  // Address and Port share one map: 40001 was first seen through Address and keeps number 1 here.
  EXPECT_EQ(trace.Port(40001), "<port-1>");
}

// The name becomes part of the generated test's name, so it has to be unique and made of letters
// and digits.
struct FoldCase {
  const char* name;
  Lines lines;
  Lines folded;
};

class FoldLockStepTest : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldLockStepTest, FoldsOnlyConsecutiveAcknowledgedFullBlocks) {
  EXPECT_EQ(FoldLockStep(GetParam().lines), GetParam().folded);
}

// In GapEndsTheRun the first run holds two pairs when block 4 comes up; 4 is not 1 + 2, so that
// run closes and a new one starts at 4.
INSTANTIATE_TEST_SUITE_P(
    Runs, FoldLockStepTest,
    testing::Values(
        FoldCase{"RunThenShortLastBlock",
                 {"> ACK 0", "< DATA 1 512", "> ACK 1", "< DATA 2 512", "> ACK 2", "< DATA 3 7",
                  "> ACK 3"},
                 {"> ACK 0", "< DATA 1..2 512 bytes each, each answered by > ACK of its number",
                  "< DATA 3 7", "> ACK 3"}},
        FoldCase{"OnePairStaysAsItIs",
                 {"< DATA 1 512", "> ACK 1", "< DATA 2 0"},
                 {"< DATA 1 512", "> ACK 1", "< DATA 2 0"}},
        // A block acknowledged under another number, or a gap, ends the run there.
        FoldCase{"WrongAckEndsTheRun",
                 {"< DATA 1 512", "> ACK 1", "< DATA 2 512", "> ACK 2", "< DATA 3 512", "> ACK 1"},
                 {"< DATA 1..2 512 bytes each, each answered by > ACK of its number",
                  "< DATA 3 512", "> ACK 1"}},
        FoldCase{"GapEndsTheRun",
                 {"< DATA 1 512", "> ACK 1", "< DATA 2 512", "> ACK 2", "< DATA 4 512", "> ACK 4",
                  "< DATA 5 512", "> ACK 5"},
                 {"< DATA 1..2 512 bytes each, each answered by > ACK of its number",
                  "< DATA 4..5 512 bytes each, each answered by > ACK of its number"}},
        FoldCase{"UnansweredLastBlock", {"< DATA 1 512"}, {"< DATA 1 512"}}),
    [](const testing::TestParamInfo<FoldCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace devsim
