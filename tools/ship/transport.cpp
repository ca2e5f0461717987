// transport.cpp -- the transport of a target.
#include "transports.h"

namespace rimla_tool::ship {

std::unique_ptr<Transport> MakeTransport(const Target& target, std::function<bool()> stop) {
  if (target.scheme == "relp")
    return MakeRelpTransport(std::make_unique<PlainStream>(), target.host, target.port, stop);
  if (target.scheme == "tcp")
    return MakeOctetTransport(std::make_unique<PlainStream>(), target.host, target.port, stop);
  if (target.scheme == "udp") return MakeDatagramTransport(target.host, target.port, "");
  if (target.scheme == "unix") return MakeDatagramTransport("", "", target.path);
  if (target.scheme == "-") return MakeStdoutTransport();
  return nullptr;
}

}  // namespace rimla_tool::ship
