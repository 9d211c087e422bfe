#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class Certificate;
}

namespace zorvel::test {

// Certificates made at run time with OpenSSL (P-256 keys, SHA-256 signatures, valid from an
// hour ago for 30 days), once per process:
// - a test root authority, and a server certificate it signed for "localhost" and 127.0.0.1;
// - a foreign root authority, unrelated to the first, with a server certificate of its own for
//   the same names (a server that a client pinned to the test root must refuse).
// Everything is PEM text.
struct TestCertificates {
  std::string rootCertificate;
  std::string serverCertificate;
  std::string serverKey;
  std::string foreignRootCertificate;
  std::string foreignServerCertificate;
  std::string foreignServerKey;

  static const TestCertificates& shared();
  // The shared test root, read as the certificates a client pins. Defined in
  // support/test_certificate_pins.h, for programs that link the URL loading target (this library
  // does not); calling it without that header fails the build.
  static inline std::vector<std::shared_ptr<const platform::Certificate>> sharedRootPins();
};

}  // namespace zorvel::test
