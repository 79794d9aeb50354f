// A local RFC 3161 time-stamping authority for development and tests, built
// on OpenSSL's own TSA code. Its tokens prove nothing: the CA and the TSA
// certificate are made on first start and kept in the state directory.
//
//   devtsa <state-dir> <port>      serves POST on 127.0.0.1:<port>
//
// The path selects how it answers, so tests can provoke every failure:
//   /tsr            a proper token            /mods        grantedWithMods
//   /reject         status rejection          /otherdigest another digest
//   /sha512         a SHA-512 imprint         /nononce     no nonce
//   /wrongnonce     another nonce             /nocerts     no certificates
//   /badsig         a broken signature        /http500     HTTP 500 with a body
//   /trailing       bytes after the response  /hang        never answers
//   /slow           a proper token, after three seconds
//
// Serial numbers are random 128-bit integers, so they never repeat under the
// same certificate across restarts. The policy is 1.3.6.1.4.1.32473.1.1,
// under the enterprise number reserved for documentation (RFC 5612). The
// organisation of its certificates and that policy are how the service
// recognises its tokens (evidence/development_authority.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "evidence/development_authority.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "devtsa: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("certificate extension");
  X509_EXTENSION_free(ext);
}

X509* newCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(
                                 postwach::evidence::kDevelopmentTSAOrganization.data()),
                             static_cast<int>(postwach::evidence::kDevelopmentTSAOrganization.size()),
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* effectiveIssuer = issuer ? issuer : cert;
  if (ca) {
    addExtension(cert, effectiveIssuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, effectiveIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, effectiveIssuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, effectiveIssuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, effectiveIssuer, NID_ext_key_usage, "critical,timeStamping");
  }
  addExtension(cert, effectiveIssuer, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, issuer ? issuerKey : key, EVP_sha256())) die("certificate signing");
  return cert;
}

template <class Write>
void writePem(const fs::path& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !write(f)) die("write " + path.string());
  std::fclose(f);
}

struct Authority {
  X509* ca = nullptr;
  X509* tsa = nullptr;
  EVP_PKEY* key = nullptr;
};

// Loads the authority from dir, making it on first start.
Authority loadOrCreate(const fs::path& dir) {
  fs::create_directories(dir);
  Authority a;
  if (!fs::exists(dir / "tsa.key")) {
    EVP_PKEY* caKey = newKey();
    a.ca = newCert("Postwach Entwicklungs-CA (kein Beweiswert)", caKey, nullptr, nullptr, true);
    a.key = newKey();
    a.tsa = newCert("Postwach Entwicklungs-TSA (kein Beweiswert)", a.key, a.ca, caKey, false);
    writePem(dir / "ca.pem", [&](FILE* f) { return PEM_write_X509(f, a.ca); });
    writePem(dir / "tsa.pem", [&](FILE* f) { return PEM_write_X509(f, a.tsa); });
    fs::permissions(dir, fs::perms::owner_all);
    writePem(dir / "tsa.key", [&](FILE* f) {
      return PEM_write_PrivateKey(f, a.key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    EVP_PKEY_free(caKey);
    return a;
  }
  auto read = [&](const char* name, auto reader) {
    FILE* f = std::fopen((dir / name).c_str(), "r");
    if (!f) die(std::string("read ") + name);
    auto* object = reader(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!object) die(std::string("parse ") + name);
    return object;
  };
  a.ca = read("ca.pem", PEM_read_X509);
  a.tsa = read("tsa.pem", PEM_read_X509);
  a.key = read("tsa.key", PEM_read_PrivateKey);
  return a;
}

constexpr const char* kPolicy = postwach::evidence::kDevelopmentTSAPolicy.data();
// A TimeStampReq is about 80 bytes; these bound what one client can make
// the authority hold.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// A random positive 128-bit serial number: unique without keeping state.
ASN1_INTEGER* nextSerial(TS_RESP_CTX*, void*) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* value = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  return value;
}

std::string der(TS_RESP* resp) {
  unsigned char* out = nullptr;
  int n = i2d_TS_RESP(resp, &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

// Rewrites the request as a fault mode needs it before it is answered.
TS_REQ* adjustRequest(TS_REQ* req, const std::string& mode) {
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(req);
  if (mode == "/otherdigest") {
    ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
    std::string changed(reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)),
                        static_cast<std::size_t>(ASN1_STRING_length(msg)));
    if (!changed.empty()) changed[0] = static_cast<char>(changed[0] ^ 0xff);
    ASN1_OCTET_STRING_set(msg, reinterpret_cast<const unsigned char*>(changed.data()),
                          static_cast<int>(changed.size()));
  } else if (mode == "/sha512") {
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha512), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    X509_ALGOR_free(algorithm);
    unsigned char digest[64] = {};
    TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
  } else if (mode == "/reject") {
    // An algorithm this authority does not accept: OpenSSL answers with
    // status rejection, a status string and the failure info badAlg.
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_md5), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    X509_ALGOR_free(algorithm);
    unsigned char digest[16] = {};
    TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
  } else if (mode == "/nononce") {
    TS_REQ* copy = TS_REQ_new();
    TS_REQ_set_version(copy, 1);
    TS_REQ_set_msg_imprint(copy, imprint);
    TS_REQ_set_cert_req(copy, 1);
    TS_REQ_free(req);
    return copy;
  } else if (mode == "/wrongnonce") {
    ASN1_INTEGER* other = ASN1_INTEGER_new();
    ASN1_INTEGER_set(other, 42);
    TS_REQ_set_nonce(req, other);
    ASN1_INTEGER_free(other);
  } else if (mode == "/nocerts") {
    TS_REQ_set_cert_req(req, 0);
  }
  return req;
}

struct Answer {
  int status = 200;
  std::string contentType = "application/timestamp-reply";
  std::string body;
};

Answer answer(const Authority& a, const std::string& mode, const std::string& body) {
  if (mode == "/http500") return {500, "text/plain", "TSA kaputt"};
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(body.size()));
  if (!req) return {400, "text/plain", "keine TimeStampReq"};
  req = adjustRequest(req, mode);
  unsigned char* reqDer = nullptr;
  int reqLength = i2d_TS_REQ(req, &reqDer);
  TS_REQ_free(req);
  BIO* reqBio = BIO_new_mem_buf(reqDer, reqLength);

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, a.tsa);
  TS_RESP_CTX_set_signer_key(ctx, a.key);
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  ASN1_OBJECT* policy = OBJ_txt2obj(kPolicy, 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  ASN1_OBJECT_free(policy);
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  TS_RESP_CTX_add_md(ctx, EVP_sha512());
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, a.ca);
  TS_RESP_CTX_set_certs(ctx, chain);
  sk_X509_free(chain);
  TS_RESP_CTX_set_serial_cb(ctx, nextSerial, nullptr);
  // Names itself in the token, as public authorities do.
  TS_RESP_CTX_add_flags(ctx, TS_TSA_NAME);
  TS_RESP* resp = TS_RESP_create_response(ctx, reqBio);
  BIO_free(reqBio);
  OPENSSL_free(reqDer);
  TS_RESP_CTX_free(ctx);
  if (!resp) return {500, "text/plain", "Antwort konnte nicht erzeugt werden"};

  if (mode == "/mods") TS_STATUS_INFO_set_status(TS_RESP_get_status_info(resp), 1);
  if (mode == "/badsig") {
    PKCS7* token = TS_RESP_get_token(resp);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    if (si && si->enc_digest && si->enc_digest->length > 8) si->enc_digest->data[8] ^= 0x55;
  }
  std::string bytes = der(resp);
  TS_RESP_free(resp);
  if (mode == "/trailing") bytes += "XX";
  return {200, "application/timestamp-reply", bytes};
}

bool sendAll(int fd, const std::string& out) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Answers and closes. The client may still be sending (a refused head or
// body): closing with unread input would reset the connection and could
// destroy the answer, so the rest is read and dropped for up to a second.
void respond(int fd, const Answer& reply) {
  sendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                  (reply.status == 200 ? " OK" : " Error") + "\r\nContent-Type: " +
                  reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + reply.body);
  ::shutdown(fd, SHUT_WR);
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[8192];
  for (std::size_t drained = 0; drained < kMaxBodyBytes * 16;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// The body length a request head announces: 0 without the field, nullopt
// when a value is not a plain decimal number or two values disagree, and
// SIZE_MAX for a number too large to hold.
std::optional<std::size_t> contentLength(const std::string& head) {
  std::optional<std::size_t> length;
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;
       pos = head.find("\r\n", pos + 2)) {
    std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) != 0) continue;
    std::string value = line.substr(15);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    std::size_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || end != value.data() + value.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) parsed = SIZE_MAX;
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length.value_or(0);
}

void serve(int fd, const Authority& a) {
  std::string in;
  char buffer[8192];
  std::size_t headerEnd;
  while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() <= kMaxHeadBytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  if (headerEnd > kMaxHeadBytes) return respond(fd, {431, "text/plain", "Kopf zu groß"});
  std::string head = in.substr(0, headerEnd);
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::optional<std::size_t> length = contentLength(head);
  if (!length) return respond(fd, {400, "text/plain", "ungültige Content-Length"});
  if (*length > kMaxBodyBytes) return respond(fd, {413, "text/plain", "Anfrage zu groß"});
  std::string body = in.substr(headerEnd + 4);
  while (body.size() < *length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  body.resize(std::min(body.size(), *length));
  // Tests wait for this line before they act on a request in flight.
  if (path == "/hang" || path == "/slow") {
    std::fprintf(stderr, "devtsa: %s: Anfrage erhalten\n", path.c_str());
  }
  if (path == "/hang") {  // until the client gives up
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  if (path == "/slow") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    path = "/tsr";
  }
  respond(fd, answer(a, path, body));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: devtsa <state-dir> <port>\n");
    return 2;
  }
  Authority authority = loadOrCreate(argv[1]);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    die(std::string("listen on 127.0.0.1:") + argv[2]);
  }
  std::fprintf(stderr,
               "devtsa: Entwicklungs-Zeitstempeldienst auf 127.0.0.1:%s — seine Zeitstempel "
               "beweisen nichts\n", argv[2]);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Whatever one request does, the authority keeps serving the others.
    auto handle = [fd, &authority] {
      try {
        serve(fd, authority);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "devtsa: request failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "devtsa: request failed\n");
      }
      ::close(fd);
    };
    try {
      std::thread(handle).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devtsa: no thread for a connection: %s\n", e.what());
      ::close(fd);
    }
  }
}
