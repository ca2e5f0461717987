// tls_gnutls.cpp -- the TLS stream on Linux, through GnuTLS.  GnuTLS reads
// and writes through the callbacks below: reads from the non-blocking
// socket, writes into the stream's queue (see tls_stream.h), so that a
// record is never left half written inside the library.  GnuTLS pulls a
// record's header and then its body, two reads for each record; a RELP
// receiver answers each message in a record of its own, so the pull takes
// whatever the socket holds into a buffer of its own and hands it out from
// there: one system call for many answers instead of two for each.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tls_stream.h"

namespace rimla_tool::ship {

namespace {

constexpr std::size_t kMostQueued = 256 * 1024;  // encrypted bytes ahead of the socket
constexpr std::size_t kRecord = 16384;           // clear bytes in one TLS record
constexpr std::size_t kReadAhead = 65536;        // encrypted bytes taken from the socket at once

void Warn(const std::string& text) { std::fprintf(stderr, "rimla ship: warning: %s\n", text.c_str()); }

// What a refused certificate's status says, in the words of the refusal.
std::string Refusal(unsigned status, const TlsSettings& settings, const std::string& peer) {
  if (status & GNUTLS_CERT_EXPIRED) return "it has expired";
  if (status & GNUTLS_CERT_NOT_ACTIVATED) return "it is not valid yet";
  if (status & GNUTLS_CERT_REVOKED) return "it has been revoked";
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
    return "it is not signed by an authority of " +
           (settings.ca.empty() ? std::string("the system's trust store (see --tls-ca)") : settings.ca);
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
    return "it names another host than '" + peer + "' (see --tls-peer-name)";
  gnutls_datum_t text{};
  std::string why = "it does not verify";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    why += std::string(": ") + reinterpret_cast<const char*>(text.data);
    gnutls_free(text.data);
  }
  return why;
}

class GnuTlsStream : public ByteStream {
 public:
  explicit GnuTlsStream(const TlsSettings& settings) : settings_(settings), received_(kReadAhead) {
    // A key others can read is no secret: said at each start, not refused
    // (the owner may have reasons, such as a group of its own).
    if (!settings_.key.empty() && os::OthersMayUse(settings_.key))
      Warn("--tls-key " + settings_.key + " can be read by others than its owner (chmod 600 it)");
  }
  ~GnuTlsStream() override {
    Close();
    if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
  }

  Status Open(const std::string& host, const std::string& port, int timeoutMs, std::string* why) override {
    Close();
    if (!Credentials(why)) return Status::kFatal;
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    socket_ = os::ConnectStream(host, port, timeoutMs, why);
    if (socket_ == os::kNoSocket) return Status::kSuspended;
    const std::string where = host + ":" + port;
    const std::string peer = settings_.peerName.empty() ? host : settings_.peerName;
    int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (rc == 0) rc = gnutls_set_default_priority(session_);
    if (rc == 0) rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_);
    if (rc == 0 && !IsAddress(peer)) rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, peer.data(), peer.size());
    if (rc != 0) return Fail("TLS with " + where + ": " + gnutls_strerror(rc), why);
    // The chain, its dates and the name (an IP address against the
    // certificate's IP addresses) are checked inside the handshake, which
    // fails when they do not hold.
    gnutls_session_set_verify_cert(session_, peer.c_str(), 0);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, Push);
    gnutls_transport_set_pull_function(session_, Pull);
    gnutls_transport_set_pull_timeout_function(session_, PullTimeout);
    for (;;) {
      rc = gnutls_handshake(session_);
      if (!cipher_.Flush(socket_, why)) return Fail("TLS with " + where + ": " + *why, why);
      if (rc == 0) break;
      if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        const std::string refusal = "refused the TLS certificate of " + where + ": " +
                                    Refusal(gnutls_session_get_verify_cert_status(session_), settings_, peer);
        const Status status = verifiedOnce_ ? Status::kSuspended : Status::kFatal;
        Fail(refusal, why);
        return status;
      }
      if (gnutls_error_is_fatal(rc) != 0) {
        std::string text = "TLS handshake with " + where + " failed: " + gnutls_strerror(rc);
        if (!readWhy_.empty()) text += " (" + readWhy_ + ")";
        return Fail(text, why);
      }
      const long left = static_cast<long>(deadline - os::NowMs());
      if (left <= 0) return Fail("TLS handshake with " + where + " did not finish in time", why);
      os::WaitSocket(socket_, cipher_.waiting() > 0, static_cast<int>(left));
    }
    verifiedOnce_ = true;
    ready_ = true;
    return Status::kOk;
  }

  long Write(const char* data, std::size_t size, std::string* why) override {
    if (!cipher_.Flush(socket_, why)) return -1;
    std::size_t taken = 0;
    while (taken < size && cipher_.waiting() < kMostQueued) {
      const std::size_t part = size - taken < kRecord ? size - taken : kRecord;
      const ssize_t n = gnutls_record_send(session_, data + taken, part);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) break;
      if (n < 0) {
        *why = std::string("TLS: ") + gnutls_strerror(static_cast<int>(n));
        return -1;
      }
      taken += static_cast<std::size_t>(n);
      cipher_.Took(static_cast<std::size_t>(n));
    }
    if (!cipher_.Flush(socket_, why)) return -1;
    return static_cast<long>(taken);
  }

  long Read(char* data, std::size_t size, std::string* why) override {
    if (!cipher_.Flush(socket_, why)) return -1;
    // Every record that has arrived, not only the first: a RELP receiver
    // sends each answer in a record of its own.
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = gnutls_record_recv(session_, data + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) break;
      if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
      if (got > 0) break;  // the end or the failure shows at the next read
      if (n == 0) {
        *why = "the receiver closed the TLS connection";
        return -1;
      }
      *why = !readWhy_.empty() ? readWhy_ : std::string("TLS: ") + gnutls_strerror(static_cast<int>(n));
      return -1;
    }
    return static_cast<long>(got);
  }

  int Wait(bool forWrite, int timeoutMs) override {
    // Clear bytes GnuTLS has already decrypted are readable without the
    // socket; queued encrypted bytes want the socket writable.
    if (gnutls_record_check_pending(session_) > 0 || receivedAt_ < receivedEnd_) return os::kReadable;
    const int bits = os::WaitSocket(socket_, forWrite || cipher_.waiting() > 0, timeoutMs);
    if ((bits & os::kWritable) != 0 && cipher_.waiting() > 0) {
      std::string ignored;  // a failure shows again at the next write
      cipher_.Flush(socket_, &ignored);
    }
    return bits;
  }

  long Unacknowledged() override { return cipher_.Unacknowledged(socket_); }

  void Close() override {
    if (session_ != nullptr) {
      if (ready_) {
        // close_notify, as far as the socket takes it now.
        gnutls_bye(session_, GNUTLS_SHUT_WR);
        std::string ignored;
        cipher_.Flush(socket_, &ignored);
      }
      gnutls_deinit(session_);
      session_ = nullptr;
    }
    os::CloseSocket(socket_);
    socket_ = os::kNoSocket;
    ready_ = false;
    cipher_.Clear();
    receivedAt_ = receivedEnd_ = 0;
    readWhy_.clear();
  }

 private:
  Status Fail(const std::string& text, std::string* why) {
    *why = text;
    ready_ = false;
    Close();
    return Status::kSuspended;
  }

  bool Credentials(std::string* why) {
    if (creds_ != nullptr) return true;
    gnutls_certificate_credentials_t creds = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&creds);
    if (rc != 0) {
      *why = std::string("TLS: ") + gnutls_strerror(rc);
      return false;
    }
    if (settings_.ca.empty()) {
      rc = gnutls_certificate_set_x509_system_trust(creds);
      if (rc <= 0) {
        *why = rc == 0 ? "the system's trust store holds no certificate; name one with --tls-ca"
                       : std::string("the system's trust store: ") + gnutls_strerror(rc);
        gnutls_certificate_free_credentials(creds);
        return false;
      }
    } else {
      rc = gnutls_certificate_set_x509_trust_file(creds, settings_.ca.c_str(), GNUTLS_X509_FMT_PEM);
      if (rc <= 0) {
        *why = "--tls-ca " + settings_.ca + ": " +
               (rc == 0 ? std::string("no PEM certificate in it") : std::string(gnutls_strerror(rc)));
        gnutls_certificate_free_credentials(creds);
        return false;
      }
    }
    if (!settings_.cert.empty()) {
      rc = gnutls_certificate_set_x509_key_file(creds, settings_.cert.c_str(), settings_.key.c_str(),
                                                GNUTLS_X509_FMT_PEM);
      if (rc < 0) {
        *why = rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
                   ? "--tls-key " + settings_.key + ": it is not the key of " + settings_.cert
                   : "--tls-cert " + settings_.cert + " --tls-key " + settings_.key + ": " + gnutls_strerror(rc);
        gnutls_certificate_free_credentials(creds);
        return false;
      }
    }
    creds_ = creds;
    return true;
  }

  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
    static_cast<GnuTlsStream*>(self)->cipher_.pending().append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }

  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto* s = static_cast<GnuTlsStream*>(self);
    if (s->receivedAt_ == s->receivedEnd_) {
      s->receivedAt_ = s->receivedEnd_ = 0;
      const long n = os::ReceiveSome(s->socket_, s->received_.data(), s->received_.size(), &s->readWhy_);
      if (n == 0) {
        gnutls_transport_set_errno(s->session_, EAGAIN);
        return -1;
      }
      if (n < 0) return 0;  // the end of the stream; readWhy_ says why
      s->receivedEnd_ = static_cast<std::size_t>(n);
    }
    const std::size_t left = s->receivedEnd_ - s->receivedAt_;
    const std::size_t n = size < left ? size : left;
    std::memcpy(data, s->received_.data() + s->receivedAt_, n);
    s->receivedAt_ += n;
    return static_cast<ssize_t>(n);
  }

  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
    auto* s = static_cast<GnuTlsStream*>(self);
    if (s->receivedAt_ < s->receivedEnd_) return 1;
    return (os::WaitSocket(s->socket_, false, static_cast<int>(ms)) & os::kReadable) != 0 ? 1 : 0;
  }

  TlsSettings settings_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  os::Socket socket_ = os::kNoSocket;
  bool ready_ = false, verifiedOnce_ = false;
  CipherQueue cipher_;
  // Encrypted bytes read from the socket that GnuTLS has not pulled yet.
  std::vector<char> received_;
  std::size_t receivedAt_ = 0, receivedEnd_ = 0;
  std::string readWhy_;
};

}  // namespace

std::unique_ptr<ByteStream> MakeTlsStream(const TlsSettings& settings) {
  return std::make_unique<GnuTlsStream>(settings);
}

}  // namespace rimla_tool::ship
