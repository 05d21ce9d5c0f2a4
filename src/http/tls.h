// TLS for the HTTP client: the client context (the system's authorities
// plus optional extra ones) and what each connection sets on its own
// handle: SNI and the check of the certificate against the URL's host.
//
// Loading the system's authorities costs a few MB resident, so a client
// builds its context only once a URL needs https.
//
// Thread-safety: free functions; a context is used by one client.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/url.h"

namespace qcla::http {

// A client context that verifies servers against the system's authorities
// and those in `extraPem` (PEM text; empty: none).
Result<std::unique_ptr<boost::asio::ssl::context>> MakeTlsContext(std::string_view extraPem);

// Sets SNI (for a host name) and the name or address the server's
// certificate must carry. REQUIRES: `ssl` has not started its handshake.
Status PrepareTls(SSL* ssl, const Url& url);

// What a failed handshake means for the user: "TLS verification failed:
// REASON" when the certificate was refused, else the handshake's error.
std::string TlsFailure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace qcla::http
