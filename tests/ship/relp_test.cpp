// RELP frames as the client writes and reads them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ship/relp.h"
#include "ship/transports.h"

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

// A receiver played from a script: it takes every byte written, answers the
// session's opening, and hands out whatever the case puts in `answers`.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(std::string* answers) : answers_(answers) {}
  Status Open(const std::string&, const std::string&, int, std::string*) override {
    *answers_ = "1 rsp 6 200 OK\n" + *answers_;
    return Status::kOk;
  }
  long Write(const char*, std::size_t size, std::string*) override { return static_cast<long>(size); }
  long Read(char* data, std::size_t size, std::string*) override {
    const std::size_t n = answers_->size() < size ? answers_->size() : size;
    answers_->copy(data, n);
    answers_->erase(0, n);
    return static_cast<long>(n);
  }
  int Wait(bool, int) override { return answers_->empty() ? 0 : os::kReadable; }
  long Unacknowledged() override { return -1; }
  void Close() override {}

 private:
  std::string* answers_;
};

// Messages are counted as acknowledged in the order they were posted, each
// by the answer of its own transaction, whatever order the answers come in.
TEST(RelpSession, CountsEachMessageByItsOwnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one Pump() each
    std::vector<std::size_t> acknowledged;
    const char* failure;  // in the last Pump()'s why; nullptr: none
  };
  // Messages 2, 3 and 4 are in flight.
  const std::vector<Case> cases = {
      {"in order", {"2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 6 200 OK\n"}, {3}, nullptr},
      {"the last first", {"4 rsp 6 200 OK\n", "2 rsp 6 200 OK\n", "3 rsp 6 200 OK\n"}, {0, 1, 3}, nullptr},
      {"one at a time", {"2 rsp 6 200 OK\n", "3 rsp 6 200 OK\n", "4 rsp 6 200 OK\n"}, {1, 2, 3}, nullptr},
      {"an answer twice", {"3 rsp 6 200 OK\n3 rsp 6 200 OK\n"}, {0}, "transaction 3, which was not sent"},
      {"an answer twice after its message was counted",
       {"2 rsp 6 200 OK\n", "2 rsp 6 200 OK\n"},
       {1, 1},
       "transaction 2, which was not sent"},
      {"an answer to no message", {"9 rsp 6 200 OK\n"}, {0}, "transaction 9, which was not sent"},
      // The session is dropped and whatever it had not counted is sent again.
      {"a refusal", {"2 rsp 6 200 OK\n3 rsp 8 500 full\n"}, {0}, "refused a message: 500 full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers;
    auto transport = MakeRelpTransport(std::make_unique<ScriptedStream>(&answers), "here", "1", [] { return false; });
    std::string why;
    ASSERT_EQ(transport->Connect(&why), Status::kOk) << why;
    for (const char* m : {"<13>1 - h a - - - two", "<13>1 - h a - - - three", "<13>1 - h a - - - four"})
      ASSERT_EQ(transport->Post(m, &why), Status::kOk);
    std::size_t acknowledged = 0;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      answers += c.answers[i];
      const Status s = transport->Pump(0, &acknowledged, &why);
      const bool last = i + 1 == c.answers.size();
      if (last && c.failure != nullptr) {
        EXPECT_EQ(s, Status::kSuspended);
        EXPECT_NE(why.find(c.failure), std::string::npos) << why;
      } else {
        EXPECT_EQ(s, Status::kOk) << why;
      }
      EXPECT_EQ(acknowledged, c.acknowledged[i]) << "after answers " << i;
    }
  }
}

}  // namespace
}  // namespace rimla_tool::ship::relp
