#pragma once
// Tamper evidence: the SHA-256 digest of an archived post's metadata and an
// RFC 3161 time-stamp token for it from a time-stamping authority (TSA).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace postwach::evidence {

// The SHA-256 digest (32 bytes) of a metadata record, given as the bytes of
// its canonical JSON encoding (core::JsonWriter).
core::Result<std::string> HashMetadata(std::string_view canonicalJson);

class Timestamper {
 public:
  virtual ~Timestamper() = default;
  // An RFC 3161 TimeStampToken (DER) for a 32-byte SHA-256 digest.
  virtual core::Result<std::string> Timestamp(const core::Context& ctx,
                                              std::string_view digest) const = 0;
  // True when every token is checked against trust anchors before it is
  // returned (signature, certificate chain, ESS identifier, imprint, nonce).
  virtual bool ChecksTrust() const { return false; }
};

// The certificates an operator trusts as roots for time-stamping
// authorities (TSA_TRUST_ANCHORS_FILE): any certificate in the file is an
// anchor. Loaded once; safe to share between threads.
class TrustAnchors {
 public:
  TrustAnchors();
  ~TrustAnchors();
  // One line per certificate ("/O=…/CN=…"), for the start-up log.
  const std::vector<std::string>& subjects() const { return subjects_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> subjects_;
  friend core::Result<std::shared_ptr<const TrustAnchors>> LoadTrustAnchors(const std::string&);
  friend core::Status VerifyToken(const TrustAnchors&, std::string_view, std::string_view);
};

// The certificates of a PEM file; fails on a file that cannot be read,
// holds no certificate or something else.
core::Result<std::shared_ptr<const TrustAnchors>> LoadTrustAnchors(const std::string& pemFile);

// Checks a token (DER) completely against the request (DER) it answers:
// the signature, the signer's certificate chain to an anchor for the
// purpose of time-stamping, the ESS identifier of that certificate, the
// imprint and the nonce. A token that fails is refused with the reason in
// German as user text ("Zeitstempel abgelehnt: …") and the kind Upstream.
core::Status VerifyToken(const TrustAnchors& anchors, std::string_view token,
                         std::string_view request);

// The public service used when no address is configured.
inline constexpr std::string_view kDefaultTSAURL = "https://freetsa.org/tsr";

// A token is about 1.5 KB; anything much larger is not a time-stamp reply.
inline constexpr std::size_t kMaxTSAReplyBytes = 1 << 20;

struct HTTPTimestamperOptions {
  // Limit for one whole exchange; zero leaves it to the request's context.
  std::chrono::milliseconds timeout{0};
  // Every token is verified against these; none checks imprint and nonce
  // only.
  std::shared_ptr<const TrustAnchors> anchors;
};

class HTTPTimestamper final : public Timestamper {
 public:
  explicit HTTPTimestamper(std::string url, HTTPTimestamperOptions options = {});
  ~HTTPTimestamper() override;
  core::Result<std::string> Timestamp(const core::Context& ctx,
                                      std::string_view digest) const override;
  bool ChecksTrust() const override { return options_.anchors != nullptr; }
  // The address without its user information, for logs and pages.
  std::string shownURL() const;

 private:
  struct Client;
  std::string url_;
  HTTPTimestamperOptions options_;
  std::unique_ptr<Client> client_;
};

// An empty url selects kDefaultTSAURL.
std::unique_ptr<HTTPTimestamper> NewHTTPTimestamper(std::string url,
                                                    HTTPTimestamperOptions options = {});

// The generation time written into a token by its TSA.
core::Result<std::chrono::system_clock::time_point> TimestampTime(std::string_view token);

// RFC 3161 encoding and parsing (parse.cpp), exposed for the tests and the
// dossier's check of its attachments.
struct ParsedToken {
  std::string hashAlgorithm;  // short name, "SHA256"
  std::string hashedMessage;
  std::chrono::system_clock::time_point genTime;
  std::optional<std::string> nonce;  // big-endian bytes of the INTEGER
  std::string der;                   // the token's bytes as the TSA sent them
  std::string policy;                // dotted OID
  std::string serialHex;             // upper-case, no leading zeros, "0" for zero
  // The signing certificate's subject and issuer ("O=…, CN=…", UTF-8);
  // empty when the token carries no certificate for its signer.
  std::string signerSubject;
  std::string signerIssuer;
  // The optional TSA name of the TSTInfo when it is a directory name.
  std::string tsaName;
  // Issued by the development authority (tools/devtsa): its certificates'
  // organisation, or a policy under the documentation arc.
  bool developmentAuthority = false;
};
// A DER TimeStampReq for digest with the given 8-byte nonce.
core::Result<std::string> encodeRequest(std::string_view digest, std::string_view nonce);
// The token of a DER TimeStampResp; fails on trailing bytes, a status other
// than granted or grantedWithMods, or a missing token.
core::Result<ParsedToken> parseResponse(std::string_view der);
// A token alone; checks its signature when it carries certificates and fails
// on trailing bytes.
core::Result<ParsedToken> parseToken(std::string_view der);

}  // namespace postwach::evidence
