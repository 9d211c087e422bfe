/*
 * Builds the pinned root set once from embedded DER entries and uses a pinner's certificates to
 * answer server-trust challenges. The delegate passes a challenge to handleChallenge, or to the
 * session's default handling when it has no pinner. handleChallenge runs evaluateTrust, which sets
 * the certificates as the only anchors and evaluates, then turns its status and result into
 * accept-with-credential or cancel.
 */
#include "sdkhost/HBRCertificatePinner.h"

#include "sdkhost/HBRPinnedCertificatesData.h"

using namespace platform;

const std::vector<CertificatePtr>& HBRPinnedCertificates() {
  // A function-local static is initialised once, even under concurrent first calls. Entries that
  // fail to parse are dropped, so the set can be shorter than the byte table.
  static const std::vector<CertificatePtr> pinned = [] {
    std::vector<CertificatePtr> certificates;
    for (const HBRPinnedCertificateBytes& entry : kHBRPinnedCertificateBytes)
      if (CertificatePtr certificate = HBRCertificateCreateWithBytes(entry.bytes, entry.length))
        certificates.push_back(std::move(certificate));
    return certificates;
  }();
  return pinned;
}

CertificatePtr HBRCertificateCreateWithBytes(const std::uint8_t* bytes, std::size_t length) {
  // A null pointer gives nullptr; the length is passed on unchecked.
  if (!bytes) return nullptr;
  return Certificate::createWithData(ByteSpan(bytes, length));
}

std::shared_ptr<HBRCertificatePinner> HBRCertificatePinner::make(std::vector<CertificatePtr> certificates) {
  auto pinner = platform::make<HBRCertificatePinner>();
  pinner->certificates_ = std::move(certificates);
  return pinner;
}

int HBRCertificatePinner::evaluateTrust(ServerTrust& trust, TrustResult* result) const {
  // No certificates means nothing can be anchored: the status is success but the result Invalid,
  // so handleChallenge cancels.
  if (certificates_.empty()) {
    if (result) *result = TrustResult::Invalid;
    return kTrustStatusSuccess;
  }
  // Anchors first, then anchors-only, so that roots outside the pinned set cannot validate the
  // chain.
  if (int status = trust.setAnchorCertificates(certificates_); status != kTrustStatusSuccess) {
    if (result) *result = TrustResult::FatalTrustFailure;
    return status;
  }
  if (int status = trust.setAnchorCertificatesOnly(true); status != kTrustStatusSuccess) {
    if (result) *result = TrustResult::FatalTrustFailure;
    return status;
  }
  TrustResult evaluated = TrustResult::Invalid;
  // A failed evaluation reports Invalid rather than FatalTrustFailure, unlike the anchor steps
  // above.
  if (int status = trust.evaluate(&evaluated); status != kTrustStatusSuccess) {
    if (result) *result = TrustResult::Invalid;
    return status;
  }
  if (result) *result = evaluated;
  return kTrustStatusSuccess;
}

bool HBRCertificatePinner::handleChallenge(const URLAuthenticationChallenge& challenge, URLSession&,
                                           const URLChallengeCompletionHandler& completionHandler) const {
  const ServerTrustPtr& trust = challenge.protectionSpace.serverTrust;
  if (!trust) {
    completionHandler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
    return false;
  }
  TrustResult result = TrustResult::Invalid;
  // Any failing status forces FatalTrustFailure, whatever result was written, so a server is
  // accepted only with status 0 and Proceed or Unspecified.
  if (evaluateTrust(*trust, &result) != kTrustStatusSuccess) result = TrustResult::FatalTrustFailure;
  if (result == TrustResult::Proceed || result == TrustResult::Unspecified) {
    completionHandler(URLSessionAuthChallengeDisposition::UseCredential, URLCredential::credentialForTrust(trust));
    return true;
  }
  completionHandler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
  return false;
}

void HBRPinningSessionDelegate::URLSessionDidReceiveChallenge(URLSession& session,
                                                              const URLAuthenticationChallenge& challenge,
                                                              const URLChallengeCompletionHandler& completionHandler) {
  // Without a pinner the session's default handling applies, with no pinning at all.
  if (!pinner_) {
    completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  // The handler has its answer either way; whether the server was accepted matters only there.
  static_cast<void>(pinner_->handleChallenge(challenge, session, completionHandler));
}
