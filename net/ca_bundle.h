// Where a host keeps its bundle of trusted certificate authorities. Our libcurl and OpenSSL travel
// with the plug-in and look only where the system they were built on keeps it (Debian's path), so
// on a Red Hat, SUSE or Alpine host they would find nothing; we look in each major layout instead.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quelt::net {

// The usual bundle paths, in the order they are tried: Debian, Ubuntu, Gentoo and Alpine; Red Hat
// and Fedora (the old and the extracted path); SUSE; and the path of Alpine, the BSDs and macOS.
inline constexpr std::array<std::string_view, 7> kSystemCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/var/lib/ca-certificates/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// The first of `candidates` that is a regular file (links followed), or an error that names every
// path tried and the variables that name a bundle instead.
Result<std::string> FindCaBundle(std::span<const std::string_view> candidates = kSystemCaBundles);

}  // namespace quelt::net
