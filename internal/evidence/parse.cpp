// RFC 3161 requests, responses and tokens with OpenSSL.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/openssl_parts.h"
#include "evidence/development_authority.h"
#include "evidence/evidence.h"

namespace postwach::evidence {
namespace {

using core::openssl::Owned;

// Takes the earliest entry of OpenSSL's per-thread error queue, normally the root cause, and
// appends it to what. With an empty queue the text is what alone.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  // The remaining entries are dropped so that a later failure on this thread does not report them
  // as its own.
  ERR_clear_error();
  return text;
}

// The magnitude in the fewest bytes: leading zeros and the sign are lost. An 8-byte nonce that
// begins with 00 comes back as 7 bytes or fewer, and zero gives an empty string, so a comparison
// with the bytes that were sent has to allow for this.
std::string integerBytes(const ASN1_INTEGER* value) {
  Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(value, nullptr));
  if (!bn) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The caller prints the number next to the name, so a status reported as "unknown" can still be
// identified.
std::string statusName(std::int64_t status) {
  switch (status) {
    case 0: return "granted";
    case 1: return "grantedWithMods";
    case 2: return "rejection";
    case 3: return "waiting";
    case 4: return "revocationWarning";
    case 5: return "revocationNotification";
    default: return "unknown";
  }
}

// Several bits may be set at once; their names are joined as in "badAlg, badRequest". A bit
// missing from the table is passed over, and a null info gives an empty string, for which the
// caller leaves out the whole suffix.
std::string failureNames(const ASN1_BIT_STRING* info) {
  static constexpr std::pair<int, const char*> names[] = {
      {TS_INFO_BAD_ALG, "badAlg"},           {TS_INFO_BAD_REQUEST, "badRequest"},
      {TS_INFO_BAD_DATA_FORMAT, "badDataFormat"}, {TS_INFO_TIME_NOT_AVAILABLE, "timeNotAvailable"},
      {TS_INFO_UNACCEPTED_POLICY, "unacceptedPolicy"},
      {TS_INFO_UNACCEPTED_EXTENSION, "unacceptedExtension"},
      {TS_INFO_ADD_INFO_NOT_AVAILABLE, "addInfoNotAvailable"},
      {TS_INFO_SYSTEM_FAILURE, "systemFailure"}};
  std::string out;
  if (!info) return out;
  for (const auto& [bit, name] : names) {
    if (ASN1_BIT_STRING_get_bit(info, bit)) {
      if (!out.empty()) out += ", ";
      out += name;
    }
  }
  return out;
}

// The token's bytes exactly as they stand in a well-formed response. A
// TimeStampResp is SEQUENCE { PKIStatusInfo, TimeStampToken OPTIONAL }, so the
// token is the element after the status; re-encoding it instead could change
// bytes that a TSA sent in a valid but non-canonical form.
core::Result<std::string_view> tokenBytes(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = begin + der.size();
  const unsigned char* p = begin;
  long length = 0;
  int tag = 0, tagClass = 0;
  // This moves p past the outer header only, so that it then stands on the status element. Bit
  // 0x80 of the result reports a header that could not be read.
  int flags = ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(der.size()));
  if ((flags & 0x80) || tag != V_ASN1_SEQUENCE || !(flags & V_ASN1_CONSTRUCTED)) {
    return core::fail(opensslError("TimeStampResp is not a SEQUENCE"));
  }
  // The status is decoded only for its side effect on p, which d2i moves to the byte after the
  // element, where the token starts.
  Owned<TS_STATUS_INFO, TS_STATUS_INFO_free> status(d2i_TS_STATUS_INFO(nullptr, &p, end - p));
  if (!status) return core::fail(opensslError("TimeStampResp status"));
  const unsigned char* token = p;
  // Parsed for its end position alone; the contents are read later by parseToken.
  Owned<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, end - p));
  if (!parsed) return core::fail(opensslError("TimeStampResp token"));
  // The view points into der and is valid only while the caller's buffer is.
  return std::string_view(reinterpret_cast<const char*>(token), static_cast<std::size_t>(p - token));
}

// The years a token's genTime may name. RFC 3161 time-stamps exist since
// 2001; a genTime before 2000 (1970 is a clock that was never set) or after
// 2200 comes from a broken or forged clock and proves nothing. The window
// also keeps every accepted time within the system clock, whose 64-bit count
// of nanoseconds ends in 2262.
constexpr int kFirstGenTimeYear = 2000;
constexpr int kLastGenTimeYear = 2200;
// The last year is accepted in full, so the first instant after it, 2201-01-01, has to fit the
// clock. Widening the window beyond the clock's range stops the build here instead of overflowing
// in genTimePoint.
static_assert(std::chrono::sys_days{std::chrono::year{kLastGenTimeYear + 1} / 1 / 1} <
              std::chrono::floor<std::chrono::days>(std::chrono::system_clock::time_point::max()));
static_assert(std::chrono::sys_days{std::chrono::year{kFirstGenTimeYear} / 1 / 1} >
              std::chrono::ceil<std::chrono::days>(std::chrono::system_clock::time_point::min()));

// genTime as read by ASN1_TIME_to_tm (UTC, whole seconds) on the system
// clock; refused outside the accepted years.
core::Result<std::chrono::system_clock::time_point> genTimePoint(const std::tm& tm) {
  using namespace std::chrono;
  // tm_year counts from 1900, so the accepted values are 100 to 300, both included; 1970 arrives
  // as 70 and is refused. This comes before the conversion below, which relies on the range.
  if (tm.tm_year < kFirstGenTimeYear - 1900 || tm.tm_year > kLastGenTimeYear - 1900) {
    char shown[128];
    std::snprintf(shown, sizeof shown, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                  static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return core::fail("TSTInfo genTime " + std::string(shown) + " is outside the years " +
                      std::to_string(kFirstGenTimeYear) + " to " + std::to_string(kLastGenTimeYear));
  }
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  // Needed before sys_days, which would quietly turn 31 February into a day in March.
  if (!date.ok()) return core::fail("TSTInfo genTime is not a date");
  return sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// CMS_get1_certs hands over a new stack with its own reference to each certificate, so both the
// references and the stack have to be released.
struct CertsDeleter {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

// A name may hold several organisation entries, so the search resumes after index i until it
// returns -1; a null name starts at -1 and matches nothing. Values are converted to UTF-8 first,
// so the ASN.1 string type makes no difference, but the match is exact, including case.
bool hasOrganization(const X509_NAME* name, std::string_view organization) {
  for (int i = name ? X509_NAME_get_index_by_NID(name, NID_organizationName, -1) : -1; i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_organizationName, i)) {
    unsigned char* utf8 = nullptr;
    // A negative length means the conversion failed and utf8 holds no text, which is why length is
    // tested before the view is built.
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    bool same = length >= 0 && std::string_view(reinterpret_cast<char*>(utf8),
                                                static_cast<std::size_t>(length)) == organization;
    OPENSSL_free(utf8);
    if (same) return true;
  }
  return false;
}

// The certificate among the token's own that signed it, or null.
X509* signerCertificate(CMS_ContentInfo* cms, STACK_OF(X509) * certs) {
  // Only the first SignerInfo is considered. The result is borrowed from certs, so it must not be
  // freed and must not outlive that stack.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return nullptr;
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs, i)) == 0) return sk_X509_value(certs, i);
  }
  return nullptr;
}

// BN_bn2hex writes whole bytes, so 0x1A2 comes out as "01A2" and is cut to "1A2". A missing serial
// gives an empty string, unlike a serial of zero, which gives "0".
std::string serialHex(const ASN1_INTEGER* serial) {
  Owned<BIGNUM, BN_free> bn(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  // The sign is skipped together with the zeros and put back afterwards: for "-05" digits is 2 and
  // sign is 1, which gives "-5".
  std::size_t digits = out.find_first_not_of("-0");
  std::size_t sign = out.starts_with('-') ? 1 : 0;
  if (digits == std::string::npos) return "0";
  return out.substr(0, sign) + out.substr(digits);
}

}  // namespace

// The imprint is labelled SHA-256 whatever digest holds and its length is not checked here, so the
// caller has to pass the 32 raw bytes. The OpenSSL setters copy what they are given, so each Owned
// object still frees its own.
core::Result<std::string> encodeRequest(std::string_view digest, std::string_view nonce) {
  Owned<TS_REQ, TS_REQ_free> req(TS_REQ_new());
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> imprint(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
  // The nonce is read as an unsigned big-endian number, so leading zero bytes do not survive in
  // the INTEGER; integerBytes returns it in that shortened form.
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> nonceValue(
      BN_to_ASN1_INTEGER(Owned<BIGNUM, BN_free>(BN_bin2bn(
                             reinterpret_cast<const unsigned char*>(nonce.data()),
                             static_cast<int>(nonce.size()), nullptr)).get(),
                         nullptr));
  // The chain stops at the first setter that fails, and one error covers them all. The final
  // cert_req asks the TSA to include its certificate, which parseToken needs to check the
  // signature and to name the signer.
  if (!req || !imprint || !algorithm || !nonceValue ||
      !X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) ||
      !TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) ||
      !TS_MSG_IMPRINT_set_msg(imprint.get(),
                              reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                              static_cast<int>(digest.size())) ||
      !TS_REQ_set_version(req.get(), 1) || !TS_REQ_set_msg_imprint(req.get(), imprint.get()) ||
      !TS_REQ_set_nonce(req.get(), nonceValue.get()) || !TS_REQ_set_cert_req(req.get(), 1)) {
    return core::fail(opensslError("encode TimeStampReq"));
  }
  // With a null pointer i2d allocates the buffer itself, so it is released with OPENSSL_free once
  // it has been copied.
  unsigned char* der = nullptr;
  int length = i2d_TS_REQ(req.get(), &der);
  if (length <= 0) return core::fail(opensslError("encode TimeStampReq"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Reads the response twice: OpenSSL's TS_RESP gives the status and proves the structure, then
// tokenBytes cuts the token out of the same input so that parseToken sees the original bytes.
core::Result<ParsedToken> parseResponse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<TS_RESP, TS_RESP_free> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return core::fail(opensslError("TimeStampResp is not valid DER"));
  // d2i stops after the first complete element and does not object to what follows, so the end
  // position is compared here.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return core::fail("trailing data after TimeStampResp");
  }
  TS_STATUS_INFO* info = TS_RESP_get_status_info(resp.get());
  // ASN1_INTEGER_get would read a status beyond 64 bits as -1.
  std::int64_t status = 0;
  bool inRange = ASN1_INTEGER_get_int64(&status, TS_STATUS_INFO_get0_status(info)) == 1;
  // Only granted (0) and grantedWithMods (1) go on. Everything else becomes one message, such as:
  // TSA status rejection (2): "text one", "text two"; failure info: badAlg.
  if (!inRange || (status != 0 && status != 1)) {
    std::string text = inRange ? "TSA status " + statusName(status) + " (" +
                                     std::to_string(status) + ")"
                               : std::string("TSA status out of range");
    const STACK_OF(ASN1_UTF8STRING)* strings = TS_STATUS_INFO_get0_text(info);
    for (int i = 0; strings && i < sk_ASN1_UTF8STRING_num(strings); ++i) {
      const ASN1_UTF8STRING* s = sk_ASN1_UTF8STRING_value(strings, i);
      text += i == 0 ? ": \"" : ", \"";
      text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<std::size_t>(ASN1_STRING_length(s)));
      text += "\"";
    }
    if (std::string failures = failureNames(TS_STATUS_INFO_get0_failure_info(info));
        !failures.empty()) {
      text += "; failure info: " + failures;
    }
    return core::fail(text);
  }
  // The token is optional in the encoding, so even a granted response may lack it.
  if (!TS_RESP_get_token(resp.get())) return core::fail("TimeStampResp carries no token");
  auto token = tokenBytes(der);
  if (!token) return std::unexpected(std::move(token.error()));
  return parseToken(*token);
}

// Each check that can refuse the token comes before the descriptive fields are filled, so a caller
// gets either a complete ParsedToken or an error. The imprint and nonce are only reported;
// comparing them with a request is left to the caller.
core::Result<ParsedToken> parseToken(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) return core::fail(opensslError("token is not CMS"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return core::fail("trailing data after token");
  }
  // Both the outer type and the type of the signed content must match, as the content is decoded
  // as a TSTInfo further down.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo) {
    return core::fail("token is not a SignedData TSTInfo");
  }
  // Null when the token carries no certificates. The signature check is then skipped, as there is
  // no key to check with, and the signer fields stay empty.
  std::unique_ptr<STACK_OF(X509), CertsDeleter> embedded(CMS_get1_certs(cms.get()));
  if (embedded && sk_X509_num(embedded.get()) > 0) {
    // The signer's certificate must be among the token's own; no chain is
    // built and no trust anchor consulted.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      return core::fail(opensslError("token signature does not verify"));
    }
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // The inner pointer is null when the signed content is detached, that is, not included in the
  // token.
  if (!content || !*content) return core::fail("token has no TSTInfo");
  const unsigned char* q = ASN1_STRING_get0_data(*content);
  Owned<TS_TST_INFO, TS_TST_INFO_free> info(
      d2i_TS_TST_INFO(nullptr, &q, ASN1_STRING_length(*content)));
  if (!info) return core::fail(opensslError("TSTInfo is not valid DER"));

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  ASN1_OCTET_STRING* hashed = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  // Past this check imprint is known not to be null, which the algorithm lookup below depends on.
  if (!hashed || ASN1_STRING_length(hashed) == 0) return core::fail("TSTInfo has no hashed message");
  ParsedToken token;
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  // An algorithm that OpenSSL does not know is not refused here; its short name becomes "UNDEF".
  token.hashAlgorithm = algorithm ? OBJ_nid2sn(OBJ_obj2nid(algorithm)) : "";
  token.hashedMessage.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(hashed)),
                             static_cast<std::size_t>(ASN1_STRING_length(hashed)));
  std::tm tm{};
  const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(info.get());
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would pass as the token's own.
  if (!genTime || ASN1_TIME_to_tm(genTime, &tm) != 1) return core::fail("TSTInfo has no genTime");
  auto when = genTimePoint(tm);
  if (!when) return std::unexpected(std::move(when.error()));
  token.genTime = *when;
  // Without a nonce the field stays unset, which differs from a nonce of zero, whose bytes are an
  // empty string.
  if (const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info.get())) token.nonce = integerBytes(nonce);
  token.der = std::string(der);

  char oid[128] = "";
  // The last argument asks for the dotted number even where OpenSSL knows a name, so that the
  // comparison with the arc below works on digits.
  if (const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(info.get())) {
    OBJ_obj2txt(oid, sizeof oid, policy, 1);
  }
  token.policy = oid;
  token.serialHex = serialHex(TS_TST_INFO_get_serial(info.get()));
  // The added dot keeps the match on a whole arc component: 1.3.6.1.4.1.32473.1.1 is below the
  // arc, while 1.3.6.1.4.1.324730.1 is not.
  bool development = token.policy == kDocumentationArc ||
                     token.policy.starts_with(std::string(kDocumentationArc) + ".");
  if (X509* signer = signerCertificate(cms.get(), embedded.get())) {
    token.signerSubject = core::openssl::nameText(X509_get_subject_name(signer));
    token.signerIssuer = core::openssl::nameText(X509_get_issuer_name(signer));
    // One mark is enough. The issuer is tested too, so a certificate with another organisation
    // still counts when the development CA issued it.
    development = development ||
                  hasOrganization(X509_get_subject_name(signer), kDevelopmentTSAOrganization) ||
                  hasOrganization(X509_get_issuer_name(signer), kDevelopmentTSAOrganization);
  }
  // d is a union, so directoryName may be read only after the type has been checked; for other
  // kinds of name tsaName stays empty.
  if (const GENERAL_NAME* tsa = TS_TST_INFO_get_tsa(info.get()); tsa && tsa->type == GEN_DIRNAME) {
    token.tsaName = core::openssl::nameText(tsa->d.directoryName);
    development = development || hasOrganization(tsa->d.directoryName, kDevelopmentTSAOrganization);
  }
  token.developmentAuthority = development;
  return token;
}

// Runs the whole of parseToken, so a token with a bad signature or a time outside the accepted
// years gives an error and no time.
core::Result<std::chrono::system_clock::time_point> TimestampTime(std::string_view token) {
  auto parsed = parseToken(token);
  if (!parsed) return core::wrapped("evidence: timestamp token parse: ", std::move(parsed.error()));
  return parsed->genTime;
}

}  // namespace postwach::evidence
