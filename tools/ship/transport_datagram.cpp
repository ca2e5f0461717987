// transport_datagram.cpp -- RFC 5424 datagrams over UDP or to a local
// socket: best effort.  A datagram the socket cannot take now is dropped
// and counted rather than waited for, so that a receiver that stopped
// reading never holds the shipper up.
#include <string>

#include "ship_os.h"
#include "transports.h"

namespace rimla_tool::ship {

namespace {

class DatagramTransport : public Transport {
 public:
  DatagramTransport(std::string host, std::string port, std::string path)
      : host_(std::move(host)), port_(std::move(port)), path_(std::move(path)) {}
  ~DatagramTransport() override { Close(); }

  Status Connect(std::string* why) override {
    Close();
    socket_ = os::OpenDatagram(host_, port_, path_, why);
    return socket_ == os::kNoSocket ? Status::kSuspended : Status::kOk;
  }

  Status Post(const std::string& message, std::string* why) override {
    const int sent = os::SendDatagram(socket_, message.data(), message.size(), why);
    if (sent < 0) {
      Close();
      return Status::kSuspended;
    }
    if (sent == 0) ++dropped_;
    ++passed_;
    return Status::kOk;
  }

  Status Pump(int, std::size_t* acknowledged, std::string*) override {
    *acknowledged += passed_;
    passed_ = 0;
    return Status::kOk;
  }

  void Close() override {
    os::CloseSocket(socket_);
    socket_ = os::kNoSocket;
    passed_ = 0;
  }

  std::size_t dropped() const override { return dropped_; }

 private:
  std::string host_, port_, path_;
  os::Socket socket_ = os::kNoSocket;
  std::size_t passed_ = 0, dropped_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeDatagramTransport(std::string host, std::string port, std::string path) {
  return std::make_unique<DatagramTransport>(std::move(host), std::move(port), std::move(path));
}

}  // namespace rimla_tool::ship
