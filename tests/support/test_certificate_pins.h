#pragma once

// The shared test root as the certificates a client pins: TestCertificates::sharedRootPins(), for
// test programs that link the URL loading target (platform_net). Header-only, so that the test
// support library itself need not link it.

#include <memory>
#include <vector>

#include "platform/net/trust.h"
#include "support/test_certificates.h"

namespace zorvel::test {

inline std::vector<std::shared_ptr<const platform::Certificate>> TestCertificates::sharedRootPins() {
  return platform::Certificate::certificatesFromPEM(shared().rootCertificate);
}

}  // namespace zorvel::test
