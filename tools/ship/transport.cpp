// transport.cpp -- the transport of a target.
#include "tls_stream.h"
#include "transports.h"

namespace rimla_tool::ship {

// Picks a target's transport from its scheme string alone and hands it over unconnected, so
// nothing reaches the receiver until the caller runs Connect().
std::unique_ptr<Transport> MakeTransport(const Target& target, std::function<bool()> stop) {
  // The framing does not know whether TLS is under it.
  const bool tls = target.scheme == "relp+tls" || target.scheme == "tls";
  // Called only in the two stream branches, so datagram and stdout targets never build a stream or
  // touch the TLS settings.
  auto stream = [&]() -> std::unique_ptr<ByteStream> {
    if (tls) return MakeTlsStream(target.tls);
    return std::make_unique<PlainStream>();
  };
  if (target.scheme == "relp" || target.scheme == "relp+tls")
    return MakeRelpTransport(stream(), target.host, target.port, stop);
  if (target.scheme == "tcp" || target.scheme == "tls")
    return MakeOctetTransport(stream(), target.host, target.port, stop);
  if (target.scheme == "udp") return MakeDatagramTransport(target.host, target.port, "");
  if (target.scheme == "unix") return MakeDatagramTransport("", "", target.path);
  if (target.scheme == "-") return MakeStdoutTransport();
  // An unrecognised scheme gives null, which callers must test for before Connect().
  return nullptr;
}

}  // namespace rimla_tool::ship
