// Certificates and keys of the secure live sessions: files in DER or PEM,
// the application URI a certificate names, and the certificate made for
// clients that bring none.
#pragma once

#include <string>

#include "live_session.hpp"

namespace norvane::live {

// The DER bytes of a DER or PEM file's content (told apart by the PEM
// armour). Throws SettingsError naming what (and path) when a PEM text does
// not decode.
std::string to_der(const std::string& content, const std::string& what, const std::string& path);

// The first URI among a DER certificate's subject alternative names, or "".
std::string certificate_uri(const std::string& der);

struct Credentials {
    std::string certificate_der;
    std::string private_key_der;
    std::string application_uri;
};

// The settings' own certificate and key, or the one made for this process
// (made once, on first use, and kept in memory only).
Credentials client_credentials(const ConnectionSettings& settings);

}  // namespace norvane::live

namespace norvane::live {

// Throw SettingsError naming what and path when the DER bytes are not a
// certificate, or not a private key (an empty file included): such a file
// must not silently stand for "none given".
void check_certificate(const std::string& der, const std::string& what, const std::string& path);
void check_private_key(const std::string& der, const std::string& what, const std::string& path);

}  // namespace norvane::live
