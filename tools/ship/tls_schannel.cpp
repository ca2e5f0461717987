// tls_schannel.cpp -- the TLS stream on Windows, through Schannel (secur32;
// the certificate checks through crypt32).  Schannel is asked not to
// judge the receiver's certificate itself (SCH_CRED_MANUAL_CRED_VALIDATION):
// the chain, its dates and the name are checked here after the handshake
// and before Open() returns, against the system's store or the
// authorities of --tls-ca alone.  Like the other system-specific files of
// the shipper, this one includes the system's headers.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tls_stream.h"

// The SSL policy's checks to leave out (from wininet.h, which brings the
// rest of the internet API with it).
#ifndef SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace rimla_tool::ship {

namespace {

constexpr std::size_t kMostQueued = 256 * 1024;  // encrypted bytes ahead of the socket
constexpr std::size_t kMostIn = 1u << 20;        // encrypted bytes read ahead of a whole record

std::string Hex(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

std::wstring Wide(const std::string& text) {
  std::wstring out;
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = path + ": cannot be read";
    return false;
  }
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  std::fclose(f);
  return true;
}

// The certificates of a PEM file, added to `store`; how many.
int AddPemCertificates(const std::string& pem, HCERTSTORE store) {
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                         nullptr))
      ++added;
  }
  return added;
}

// An IP address in the bytes a certificate's IP address entry holds.
bool AddressBytes(const std::string& text, std::vector<BYTE>* bytes) {
  IN_ADDR v4;
  if (InetPtonA(AF_INET, text.c_str(), &v4) == 1) {
    bytes->assign(reinterpret_cast<BYTE*>(&v4), reinterpret_cast<BYTE*>(&v4) + 4);
    return true;
  }
  IN6_ADDR v6;
  if (InetPtonA(AF_INET6, text.c_str(), &v6) == 1) {
    bytes->assign(reinterpret_cast<BYTE*>(&v6), reinterpret_cast<BYTE*>(&v6) + 16);
    return true;
  }
  return false;
}

// Whether the certificate names the IP address `peer` among its
// alternative names (the SSL policy of the system matches DNS names only
// on some versions).
bool NamesAddress(PCCERT_CONTEXT cert, const std::string& peer) {
  std::vector<BYTE> want;
  if (!AddressBytes(peer, &want)) return false;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want.size() &&
            std::memcmp(e.IPAddress.pbData, want.data(), want.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// One DER element at `*at` (before `end`): its tag, and its content as
// [*content, *at) once read.  False when it does not fit.
bool DerElement(const BYTE** at, const BYTE* end, BYTE* tag, const BYTE** content) {
  if (end - *at < 2) return false;
  *tag = (*at)[0];
  std::size_t length = (*at)[1];
  const BYTE* p = *at + 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || static_cast<std::size_t>(end - p) < bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | *p++;
  }
  if (static_cast<std::size_t>(end - p) < length) return false;
  *content = p;
  *at = p + length;
  return true;
}

// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo (SEQUENCE { version,
// AlgorithmIdentifier, OCTET STRING }), read here: Wine's crypt32 does not
// decode PKCS_PRIVATE_KEY_INFO.  False for any other algorithm.
bool RsaOfPkcs8(const std::vector<BYTE>& der, const BYTE** rsa, DWORD* size) {
  static const BYTE kRsaEncryption[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const BYTE* at = der.data();
  const BYTE* content = nullptr;
  BYTE tag = 0;
  if (!DerElement(&at, der.data() + der.size(), &tag, &content) || tag != 0x30) return false;
  const BYTE* end = at;
  at = content;
  if (!DerElement(&at, end, &tag, &content) || tag != 0x02) return false;  // version
  if (!DerElement(&at, end, &tag, &content) || tag != 0x30) return false;
  if (static_cast<std::size_t>(at - content) < sizeof kRsaEncryption ||
      std::memcmp(content, kRsaEncryption, sizeof kRsaEncryption) != 0)
    return false;
  if (!DerElement(&at, end, &tag, &content) || tag != 0x04) return false;
  *rsa = content;
  *size = static_cast<DWORD>(at - content);
  return true;
}

class SchannelStream : public ByteStream {
 public:
  explicit SchannelStream(const TlsSettings& settings) : settings_(settings) {
    SecInvalidateHandle(&creds_);
    SecInvalidateHandle(&context_);
  }
  ~SchannelStream() override {
    Close();
    if (SecIsValidHandle(&creds_)) FreeCredentialsHandle(&creds_);
    if (authorities_ != nullptr) CertCloseStore(authorities_, 0);
    // The certificate's key context releases the provider with it; a
    // provider it never took is released here.
    if (client_ != nullptr) CertFreeCertificateContext(client_);
    if (provider_ != 0 && !providerHeld_) CryptReleaseContext(provider_, 0);
  }

  Status Open(const std::string& host, const std::string& port, int timeoutMs, std::string* why) override {
    Close();
    if (!Credentials(why)) return Status::kFatal;
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    socket_ = os::ConnectStream(host, port, timeoutMs, why);
    if (socket_ == os::kNoSocket) return Status::kSuspended;
    where_ = host + ":" + port;
    peer_ = settings_.peerName.empty() ? host : settings_.peerName;
    if (!Handshake(deadline, why)) {
      Close();
      return Status::kSuspended;
    }
    std::string refusal;
    if (!Verify(&refusal)) {
      *why = "refused the TLS certificate of " + where_ + ": " + refusal;
      Close();
      return verifiedOnce_ ? Status::kSuspended : Status::kFatal;
    }
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      *why = "TLS with " + where_ + ": no record sizes";
      Close();
      return Status::kSuspended;
    }
    verifiedOnce_ = true;
    ready_ = true;
    return Status::kOk;
  }

  long Write(const char* data, std::size_t size, std::string* why) override {
    if (!cipher_.Flush(socket_, why)) return -1;
    std::size_t taken = 0;
    std::vector<char> record;
    while (taken < size && cipher_.waiting() < kMostQueued) {
      const std::size_t part = size - taken < sizes_.cbMaximumMessage ? size - taken : sizes_.cbMaximumMessage;
      record.resize(sizes_.cbHeader + part + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, data + taken, part);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + part},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS s = EncryptMessage(&context_, 0, &desc, 0);
      if (s != SEC_E_OK) {
        *why = "TLS: encrypting failed (" + Hex(s) + ")";
        return -1;
      }
      cipher_.pending().append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      cipher_.Took(part);
      taken += part;
    }
    if (!cipher_.Flush(socket_, why)) return -1;
    return static_cast<long>(taken);
  }

  long Read(char* data, std::size_t size, std::string* why) override {
    if (!cipher_.Flush(socket_, why)) return -1;
    while (clearIn_.empty()) {
      if (closed_) {
        *why = "the receiver closed the TLS connection";
        return -1;
      }
      const int decrypted = Decrypt(why);
      if (decrypted < 0) return -1;
      if (decrypted > 0) continue;
      // A record is not whole yet: what the socket has now.
      char chunk[16384];
      const long n = os::ReceiveSome(socket_, chunk, sizeof chunk, why);
      if (n < 0) return -1;
      if (n == 0) return 0;
      cipherIn_.append(chunk, static_cast<std::size_t>(n));
      if (cipherIn_.size() > kMostIn) {
        *why = "TLS: the receiver sent a record of more than 1 MB";
        return -1;
      }
    }
    // Every whole record that has arrived, not only the first: a RELP
    // receiver sends each answer in a record of its own.
    while (clearIn_.size() < size && !closed_) {
      std::string ignored;  // a failure shows again at the next read
      if (Decrypt(&ignored) <= 0) break;
    }
    const std::size_t n = clearIn_.size() < size ? clearIn_.size() : size;
    std::memcpy(data, clearIn_.data(), n);
    clearIn_.erase(0, n);
    return static_cast<long>(n);
  }

  int Wait(bool forWrite, int timeoutMs) override {
    if (!clearIn_.empty() || closed_) return os::kReadable;
    const int bits = os::WaitSocket(socket_, forWrite || cipher_.waiting() > 0, timeoutMs);
    if ((bits & os::kWritable) != 0 && cipher_.waiting() > 0) {
      std::string ignored;  // a failure shows again at the next write
      cipher_.Flush(socket_, &ignored);
    }
    return bits;
  }

  long Unacknowledged() override { return cipher_.Unacknowledged(socket_); }

  void Close() override {
    if (ready_) SendCloseNotify();
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
    SecInvalidateHandle(&context_);
    os::CloseSocket(socket_);
    socket_ = os::kNoSocket;
    ready_ = closed_ = false;
    cipher_.Clear();
    cipherIn_.clear();
    clearIn_.clear();
  }

 private:
  static constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                            ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

  // --tls-cert and --tls-key (PEM) as a certificate context whose private
  // key lives in this process only (nothing is written to the key stores
  // of the system).  RSA keys only: the system's older key API, which a
  // certificate context can carry, has no other kind.
  bool ClientCertificate(std::string* why) {
    std::string pem, keyPem;
    if (!ReadWholeFile(settings_.cert, &pem, why) || !ReadWholeFile(settings_.key, &keyPem, why)) {
      *why = "--tls-cert/--tls-key " + *why;
      return false;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr || AddPemCertificates(pem, store) == 0) {
      if (store != nullptr) CertCloseStore(store, 0);
      *why = "--tls-cert " + settings_.cert + ": no PEM certificate in it";
      return false;
    }
    client_ = CertEnumCertificatesInStore(store, nullptr);
    CertCloseStore(store, 0);  // the context keeps what it needs
    std::vector<BYTE> der;
    bool pkcs8 = false;
    for (const char* kind : {"PRIVATE KEY", "RSA PRIVATE KEY"}) {
      const std::string begin = std::string("-----BEGIN ") + kind + "-----";
      const std::size_t at = keyPem.find(begin);
      if (at == std::string::npos) continue;
      DWORD size = 0;
      const std::string block = keyPem.substr(at);
      if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
        continue;
      der.resize(size);
      CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                           &size, nullptr, nullptr);
      der.resize(size);
      pkcs8 = std::strcmp(kind, "PRIVATE KEY") == 0;
      break;
    }
    const std::string bad = "--tls-key " + settings_.key + ": ";
    if (der.empty()) {
      *why = bad + (keyPem.find("-----BEGIN EC PRIVATE KEY-----") != std::string::npos
                        ? "rimla.exe takes RSA keys only"
                        : "no unencrypted PEM private key in it");
      return false;
    }
    const BYTE* rsa = der.data();
    DWORD rsaSize = static_cast<DWORD>(der.size());
    if (pkcs8 && !RsaOfPkcs8(der, &rsa, &rsaSize)) {
      *why = bad + "rimla.exe takes RSA keys only (an unencrypted PKCS #8 or PKCS #1 RSA key)";
      return false;
    }
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    const bool decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa, rsaSize,
                                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize) != 0;
    if (!decoded) {
      *why = bad + "not an RSA private key (rimla.exe takes RSA keys only)";
      return false;
    }
    // An ephemeral key set of this process; the key is exportable because
    // Wine's Schannel hands it to its TLS library that way.
    HCRYPTKEY key = 0;
    bool ok = CryptAcquireContextA(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) != 0 &&
              CryptImportKey(provider_, blob, blobSize, 0, CRYPT_EXPORTABLE, &key) != 0;
    LocalFree(blob);
    if (key != 0) CryptDestroyKey(key);
    if (!ok) {
      *why = bad + "the system did not take it (" + Hex(static_cast<long>(GetLastError())) + ")";
      return false;
    }
    // The key must be the certificate's: else the handshake fails with
    // nothing that says why.
    DWORD size = 0;
    std::vector<BYTE> mine;
    ok = CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size) != 0;
    if (ok) {
      mine.resize(size);
      ok = CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                    reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(mine.data()), &size) != 0;
    }
    if (!ok || !CertComparePublicKeyInfo(X509_ASN_ENCODING, &client_->pCertInfo->SubjectPublicKeyInfo,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(mine.data()))) {
      *why = bad + "it is not the key of " + settings_.cert;
      return false;
    }
    CERT_KEY_CONTEXT context{};
    context.cbSize = sizeof context;
    context.hCryptProv = provider_;
    context.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(client_, CERT_KEY_CONTEXT_PROP_ID, 0, &context)) {
      *why = bad + "the system did not take it (" + Hex(static_cast<long>(GetLastError())) + ")";
      return false;
    }
    providerHeld_ = true;
    return true;
  }

  bool Credentials(std::string* why) {
    if (SecIsValidHandle(&creds_)) return true;
    if (!settings_.cert.empty() && !ClientCertificate(why)) return false;
    if (!settings_.ca.empty()) {
      std::string pem;
      if (!ReadWholeFile(settings_.ca, &pem, why)) {
        *why = "--tls-ca " + *why;
        return false;
      }
      authorities_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      if (authorities_ == nullptr || AddPemCertificates(pem, authorities_) == 0) {
        *why = "--tls-ca " + settings_.ca + ": no PEM certificate in it";
        return false;
      }
    }
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    if (client_ != nullptr) {
      cred.cCreds = 1;
      cred.paCred = &client_;
    }
    TimeStamp expiry;
    const SECURITY_STATUS s =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                  nullptr, nullptr, &creds_, &expiry);
    if (s != SEC_E_OK) {
      SecInvalidateHandle(&creds_);
      *why = "TLS: Schannel gave no credentials (" + Hex(s) + ")";
      return false;
    }
    return true;
  }

  // Sends a token Schannel made, through the queue.
  bool Send(SecBuffer* token, std::string* why) {
    if (token->cbBuffer != 0 && token->pvBuffer != nullptr) {
      cipher_.pending().append(static_cast<const char*>(token->pvBuffer), token->cbBuffer);
      FreeContextBuffer(token->pvBuffer);
      token->pvBuffer = nullptr;
    }
    return cipher_.Flush(socket_, why);
  }

  bool Handshake(std::int64_t deadline, std::string* why) {
    const bool address = IsAddress(peer_);
    char* target = address ? nullptr : const_cast<char*>(peer_.c_str());
    bool first = true;
    for (;;) {
      SecBuffer in[2] = {{static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_TOKEN, cipherIn_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      TimeStamp expiry;
      const SECURITY_STATUS s =
          InitializeSecurityContextA(&creds_, first ? nullptr : &context_, target, kRequest, 0, 0,
                                     first ? nullptr : &inDesc, 0, &context_, &outDesc, &attributes, &expiry);
      first = false;
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (!ReadMore(deadline, why)) return false;
        continue;
      }
      if (!Send(&out[0], why)) {
        *why = "TLS with " + where_ + ": " + *why;
        return false;
      }
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) {
        *why = "TLS handshake with " + where_ + " failed (" + Hex(s) + ")";
        return false;
      }
      // What the receiver sent beyond this step stays for the next.
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
        cipherIn_.erase(0, cipherIn_.size() - in[1].cbBuffer);
      else
        cipherIn_.clear();
      if (s == SEC_E_OK) return true;
      if (cipherIn_.empty() && !ReadMore(deadline, why)) return false;
    }
  }

  // Waits for more of the receiver's bytes until `deadline`.
  bool ReadMore(std::int64_t deadline, std::string* why) {
    for (;;) {
      while (cipher_.waiting() > 0) {
        if (!cipher_.Flush(socket_, why)) return false;
        if (cipher_.waiting() == 0) break;
        const long left = static_cast<long>(deadline - os::NowMs());
        if (left <= 0) break;
        os::WaitSocket(socket_, true, static_cast<int>(left));
      }
      char chunk[16384];
      const long n = os::ReceiveSome(socket_, chunk, sizeof chunk, why);
      if (n < 0) {
        *why = "TLS handshake with " + where_ + ": " + *why;
        return false;
      }
      if (n > 0) {
        cipherIn_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      const long left = static_cast<long>(deadline - os::NowMs());
      if (left <= 0) {
        *why = "TLS handshake with " + where_ + " did not finish in time";
        return false;
      }
      os::WaitSocket(socket_, false, static_cast<int>(left));
    }
  }

  // The receiver's certificate, by the chain the system builds for it.
  bool Verify(std::string* refusal) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || cert == nullptr) {
      *refusal = "the receiver sent none";
      return false;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The receiver's own intermediates come with its certificate's store;
    // --tls-ca's authorities are added, and then they alone may be the root.
    HCERTSTORE extra = authorities_ != nullptr ? authorities_ : cert->hCertStore;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain)) {
      CertFreeCertificateContext(cert);
      *refusal = "no chain could be built for it";
      return false;
    }
    bool ok = true;
    const DWORD trust = chain->TrustStatus.dwErrorStatus;
    // No revocation lists are asked for: their absence is no refusal.
    constexpr DWORD kIgnorable = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const bool address = IsAddress(peer_);
    if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
      // Said as GnuTLS says it: the receiver's own dates first.
      const LONG when = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
      *refusal = when > 0   ? "it has expired"
                 : when < 0 ? "it is not valid yet"
                            : "an authority of its chain has expired or is not valid yet";
      ok = false;
    } else if ((trust & CERT_TRUST_IS_REVOKED) != 0) {
      *refusal = "it has been revoked";
      ok = false;
    } else if (authorities_ == nullptr && (trust & ~kIgnorable) != 0) {
      // Judged here and not left to the SSL policy alone: Wine's passes a
      // chain that ends at an unknown issuer.
      if ((trust & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0)
        *refusal = "it is not signed by an authority of the system's store (see --tls-ca)";
      else if ((trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0)
        *refusal = "its signature does not verify";
      else
        *refusal = "it does not verify (chain status " + Hex(static_cast<long>(trust)) + ")";
      ok = false;
    } else if (authorities_ != nullptr) {
      // The root must be one of --tls-ca's, whatever the system trusts.
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      PCCERT_CONTEXT mine = nullptr;
      bool known = false;
      while (!known && (mine = CertEnumCertificatesInStore(authorities_, mine)) != nullptr)
        known = CertCompareCertificate(X509_ASN_ENCODING, mine->pCertInfo, root->pCertInfo) != 0;
      if (mine != nullptr) CertFreeCertificateContext(mine);
      const DWORD rest = trust & ~(kIgnorable | static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT));
      if (!known || rest != 0) {
        *refusal = "it is not signed by an authority of " + settings_.ca;
        ok = false;
      }
    }
    if (ok) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      std::wstring name = Wide(peer_);
      ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
      // An address is matched below, against the certificate's IP entries.
      if (address) ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      if (authorities_ != nullptr) ssl.fdwChecks |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_REVOCATION;
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      if (authorities_ != nullptr) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        *refusal = "its chain could not be checked";
        ok = false;
      } else if (status.dwError != 0) {
        ok = false;
        switch (static_cast<HRESULT>(status.dwError)) {
          case CERT_E_EXPIRED: *refusal = "it has expired"; break;
          case CERT_E_CN_NO_MATCH: *refusal = "it names another host than '" + peer_ + "' (see --tls-peer-name)"; break;
          case CERT_E_UNTRUSTEDROOT:
          case CERT_E_CHAINING:
            *refusal = settings_.ca.empty() ? "it is not signed by an authority of the system's store (see --tls-ca)"
                                            : "it is not signed by an authority of " + settings_.ca;
            break;
          case CERT_E_REVOKED: *refusal = "it has been revoked"; break;
          default: *refusal = "it does not verify (" + Hex(static_cast<long>(status.dwError)) + ")";
        }
      }
      if (ok && address && !NamesAddress(cert, peer_)) {
        *refusal = "it names another host than '" + peer_ + "' (see --tls-peer-name)";
        ok = false;
      }
    }
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    return ok;
  }

  // Decrypts the first whole record of cipherIn_: 1 when it did (clear
  // bytes may be none), 0 when none is whole yet, -1 with `why`.
  int Decrypt(std::string* why) {
    if (cipherIn_.empty()) return 0;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_DATA, cipherIn_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS s = DecryptMessage(&context_, &desc, 0, nullptr);
    if (s == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (s == SEC_I_CONTEXT_EXPIRED) {
      closed_ = true;
      cipherIn_.clear();
      return 1;
    }
    if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) {
      *why = "TLS: decrypting failed (" + Hex(s) + ")";
      return -1;
    }
    std::string extra;
    for (SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA) clearIn_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    }
    cipherIn_ = extra;
    if (s == SEC_I_RENEGOTIATE) {
      // TLS 1.3's messages after the handshake (tickets, key updates) go
      // back through the handshake call.
      SecBuffer in[2] = {{static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_TOKEN, cipherIn_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      TimeStamp expiry;
      const SECURITY_STATUS r = InitializeSecurityContextA(&creds_, &context_, nullptr, kRequest, 0, 0, &inDesc, 0,
                                                           nullptr, &outDesc, &attributes, &expiry);
      if (!Send(&out[0], why)) return -1;
      if (r != SEC_E_OK && r != SEC_I_CONTINUE_NEEDED) {
        *why = "TLS: the receiver's renegotiation failed (" + Hex(r) + ")";
        return -1;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
        cipherIn_.erase(0, cipherIn_.size() - in[1].cbBuffer);
      else
        cipherIn_.clear();
    }
    return 1;
  }

  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &desc) != SEC_E_OK) return;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    TimeStamp expiry;
    InitializeSecurityContextA(&creds_, &context_, nullptr, kRequest, 0, 0, nullptr, 0, nullptr, &outDesc,
                               &attributes, &expiry);
    std::string ignored;
    Send(&out[0], &ignored);
  }

  TlsSettings settings_;
  CredHandle creds_;
  CtxtHandle context_;
  HCERTSTORE authorities_ = nullptr;
  PCCERT_CONTEXT client_ = nullptr;
  HCRYPTPROV provider_ = 0;
  bool providerHeld_ = false;  // released with client_
  SecPkgContext_StreamSizes sizes_{};
  os::Socket socket_ = os::kNoSocket;
  std::string where_, peer_;
  bool ready_ = false, closed_ = false, verifiedOnce_ = false;
  CipherQueue cipher_;
  std::string cipherIn_, clearIn_;
};

}  // namespace

std::unique_ptr<ByteStream> MakeTlsStream(const TlsSettings& settings) {
  return std::make_unique<SchannelStream>(settings);
}

}  // namespace rimla_tool::ship
