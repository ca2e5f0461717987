// byte_stream.h -- a connected stream of bytes under a framing transport
// (octet-counted syslog, RELP).  PlainStream is TCP; an encrypted stream
// takes its place under the same framing.
#ifndef RIMLA_TOOL_SHIP_BYTE_STREAM_H
#define RIMLA_TOOL_SHIP_BYTE_STREAM_H

#include <cstddef>
#include <memory>
#include <string>

#include "ship_os.h"
#include "transport.h"

namespace rimla_tool::ship {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Status Open(const std::string& host, const std::string& port, int timeoutMs,
                      std::string* why) = 0;
  // Bytes taken (0: none now), or -1 with `why` when the connection failed.
  virtual long Write(const char* data, std::size_t size, std::string* why) = 0;
  // Bytes read (0: none now), or -1 with `why` when closed or failed.
  virtual long Read(char* data, std::size_t size, std::string* why) = 0;
  // os::kReadable / kWritable / kFailed within `timeoutMs`.
  virtual int Wait(bool forWrite, int timeoutMs) = 0;
  // Bytes written that the peer has not acknowledged at its TCP level;
  // -1 when the stream cannot tell.
  virtual long Unacknowledged() = 0;
  // Ends this side's sending in order (the peer reads an end of stream
  // after the last byte) while reading goes on; false with `why` when the
  // stream cannot.  Read() returns os::kEnded once the peer ended its side.
  virtual bool CanEndSending() const { return false; }
  virtual bool EndSending(std::string* why) {
    *why = "this stream cannot end its sending alone";
    return false;
  }
  virtual void Close() = 0;
};

class PlainStream : public ByteStream {
 public:
  ~PlainStream() override { Close(); }
  Status Open(const std::string& host, const std::string& port, int timeoutMs, std::string* why) override {
    Close();
    socket_ = os::ConnectStream(host, port, timeoutMs, why);
    return socket_ == os::kNoSocket ? Status::kSuspended : Status::kOk;
  }
  long Write(const char* data, std::size_t size, std::string* why) override {
    return os::SendSome(socket_, data, size, why);
  }
  long Read(char* data, std::size_t size, std::string* why) override {
    return os::ReceiveSome(socket_, data, size, why);
  }
  int Wait(bool forWrite, int timeoutMs) override { return os::WaitSocket(socket_, forWrite, timeoutMs); }
  long Unacknowledged() override { return os::Unacknowledged(socket_); }
  bool CanEndSending() const override { return true; }
  bool EndSending(std::string* why) override { return os::ShutdownSending(socket_, why); }
  void Close() override {
    os::CloseSocket(socket_);
    socket_ = os::kNoSocket;
  }

 private:
  os::Socket socket_ = os::kNoSocket;
};

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_BYTE_STREAM_H
