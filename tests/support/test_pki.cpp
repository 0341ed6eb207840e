/*
 * Builds a two-level certificate chain in memory with OpenSSL and hands it out as PEM text. A
 * self-signed CA is made first, then a server certificate that takes its issuer name and its
 * signature from that CA. Both take the same path: make_cert fills in the fields, add_extension
 * adds to them, and signing comes last because the signature covers everything before it. The CA's
 * private key is not part of the result, so nothing more can be signed by that CA once
 * make_test_pki returns.
 */
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace lanternhop::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them rather than spelled out. The subject's public key must therefore be set
// before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so the original is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate; the caller adds extensions and signs it. A null issuer makes it
// self-issued, with its own subject name as the issuer name.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial, bool expired) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  long day = 24 * 60 * 60;
  // Offsets are seconds from now. A normal certificate runs from one day ago to 30 days ahead, an
  // expired one from ten days ago to five days ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -10 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -5 * day : 30 * day);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating null, so the text is
  // copied by length before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_address(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestPki make_test_pki(const TestPkiOptions& options) {
  check(!options.names.empty(), "a server certificate needs a name");
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "lanternhop test CA", nullptr, 1, false);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's authority key identifier is taken from this one, so it must be in place before the
  // leaf's extensions are made.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), options.names.front(), ca.get(), 2, options.expired);
  std::string alt_names;
  for (const std::string& name : options.names)
    alt_names += (alt_names.empty() ? "" : ",") + std::string(is_address(name) ? "IP:" : "DNS:") + name;
  add_extension(leaf.get(), ca.get(), NID_subject_alt_name, alt_names);
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

  return TestPki{to_pem(ca.get()), to_pem(leaf.get()), to_pem(leaf_key.get())};
}

const TestPki& shared_test_pki() {
  // Made on the first call, with concurrent first callers waiting for it. If making it throws, the
  // next call tries again.
  static const TestPki pki = make_test_pki();
  return pki;
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out write errors that the destructor would swallow; a file that failed to
  // open is caught too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace lanternhop::testing
