#include "http/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>

#include <boost/asio/buffer.hpp>

#include "core/check.h"

namespace qcla::http {

namespace ssl = boost::asio::ssl;

namespace {

// The system's authorities are looked up by hash in its certificate
// directory when a handshake needs one, rather than parsing the whole
// bundle up front: a resting agent then holds the one issuer it uses, not
// some hundred and forty. SSL_CERT_DIR and SSL_CERT_FILE name other places,
// as for OpenSSL's defaults; without a directory the bundle is read. A host
// with neither still verifies against the extra authorities.
void LoadSystemAuthorities(X509_STORE* store) {
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* dir = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
  struct stat st {};
  bool haveDir = dirEnv != nullptr || (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode));
  if (haveDir) X509_STORE_load_path(store, dir);
  if (fileEnv != nullptr || !haveDir) {
    X509_STORE_load_file(store, fileEnv != nullptr ? fileEnv : X509_get_default_cert_file());
  }
  ERR_clear_error();  // a missing place is no error here
}

}  // namespace

Result<std::unique_ptr<ssl::context>> MakeTlsContext(std::string_view extraPem) {
  boost::system::error_code ec;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                       ec);
  LoadSystemAuthorities(SSL_CTX_get_cert_store(context->native_handle()));
  if (!extraPem.empty()) {
    context->add_certificate_authority(boost::asio::buffer(extraPem.data(), extraPem.size()), ec);
    if (ec) return Fail(fmt::format("no usable certificate: {}", ec.message()));
  }
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail(fmt::format("TLS set-up failed: {}", ec.message()));
  return context;
}

Status PrepareTls(SSL* ssl, const Url& url) {
  QCLA_DCHECK(SSL_in_before(ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (url.hostIsAddress) {
    // SNI carries names only; an address is checked against the
    // certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
      return Error::Msg(fmt::format("TLS set-up failed for the address {}", url.host));
    }
    return {};
  }
  // Only subjectAltName names a host: a certificate that carries its name in
  // the subject alone is refused, as a CA could have issued it for another use.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, url.host.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl, const_cast<char*>(url.host.c_str())) != 1) {
    return Error::Msg(fmt::format("TLS set-up failed for the name {}", url.host));
  }
  return {};
}

std::string TlsFailure(SSL* ssl, const boost::system::error_code& ec) {
  long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return fmt::format("TLS verification failed: {}", X509_verify_cert_error_string(verdict));
  }
  return fmt::format("TLS handshake failed: {}", ec.message());
}

}  // namespace qcla::http
