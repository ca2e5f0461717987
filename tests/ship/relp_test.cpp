// RELP frames as the client writes and reads them.
#include <gtest/gtest.h>

#include <string>

#include "ship/relp.h"

namespace rimla_tool::ship::relp {
namespace {

TEST(RelpFrames, AreWrittenWithTheirLength) {
  std::string out;
  AppendFrame(7, "syslog", "<13>1 x", 7, &out);
  AppendFrame(8, "close", nullptr, 0, &out);
  EXPECT_EQ(out, "7 syslog 7 <13>1 x\n8 close 0\n");
  EXPECT_EQ(NextTxnr(kMostTxnr), 1u);
}

TEST(RelpFrames, AreReadWholeOrNotYet) {
  const std::string stream = "2 rsp 6 200 OK\n3 rsp 0\n0 serverclose 0\n";
  Frame frame;
  std::string why;
  // Every cut short of a whole frame asks for more.
  for (std::size_t cut = 0; cut < 15; ++cut) EXPECT_EQ(ParseFrame(stream.data(), cut, &frame, &why), 0) << cut;
  std::size_t at = 0;
  ASSERT_EQ(ParseFrame(stream.data(), stream.size(), &frame, &why), 15);
  EXPECT_EQ(frame.txnr, 2u);
  EXPECT_EQ(frame.command, "rsp");
  EXPECT_EQ(frame.data, "200 OK");
  at += 15;
  ASSERT_EQ(ParseFrame(stream.data() + at, stream.size() - at, &frame, &why), 8);
  EXPECT_EQ(frame.txnr, 3u);
  EXPECT_EQ(frame.data, "");
  at += 8;
  ASSERT_GT(ParseFrame(stream.data() + at, stream.size() - at, &frame, &why), 0);
  EXPECT_EQ(frame.command, "serverclose");
}

TEST(RelpFrames, GarbageIsRefused) {
  const char* bad[] = {"x rsp 1 a\n", "1 rsp 3 abcd\n", "1  rsp 0\n", "1 rsp 0x\n", "1234567890 rsp 0\n",
                       "1 rsp 9999999999 a\n", "1 rsp 2 ab \n"};
  for (const char* text : bad) {
    Frame frame;
    std::string why;
    EXPECT_EQ(ParseFrame(text, std::string(text).size(), &frame, &why), -1) << text;
    EXPECT_FALSE(why.empty());
  }
}

TEST(RelpFrames, ResponseCodes) {
  std::string text;
  EXPECT_EQ(ResponseCode("200 OK\nrelp_version=0", &text), 200);
  EXPECT_EQ(text, "OK");
  EXPECT_EQ(ResponseCode("500 queue full", &text), 500);
  EXPECT_EQ(text, "queue full");
  EXPECT_EQ(ResponseCode("200", &text), 200);
  EXPECT_EQ(ResponseCode("20", &text), -1);
  EXPECT_EQ(ResponseCode("2x0 OK", &text), -1);
  EXPECT_EQ(ResponseCode("2000", &text), -1);
}

}  // namespace
}  // namespace rimla_tool::ship::relp
