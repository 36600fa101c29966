// Test key material.
#include "transport/test/tls_test_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

namespace sectest {

namespace {

// ---- Key material -----------------------------------------------------

struct Issued {
  // Both pointers are owned and released by the destructor. OpenSSL's free functions accept null,
  // so a partly filled object can be destroyed too.
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Issued() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates; the "hash" key identifier is computed
  // from the subject's public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here still has
  // to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `name` valid from `fromSeconds` to `toSeconds` around
// now, signed by `issuer` (null: self-signed). `altNames` null makes a CA.
void Issue(Issued& out, const char* name, const char* altNames, const Issued* issuer,
           long fromSeconds, long toSeconds) {
  // Static, so that the certificates signed by one CA get different serial numbers.
  static long serial = 1;
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.certificate = X509_new();
  X509* x = out.certificate;
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
  X509_set_pubkey(x, out.key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // When self-signed, the certificate is its own issuer. Its subject name must be complete before
  // it is copied as the issuer's name.
  X509* signer = issuer != nullptr ? issuer->certificate : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (altNames == nullptr) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, signer, NID_subject_alt_name, altNames);
  }
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields set above.
  ASSERT_GT(X509_sign(x, issuer != nullptr ? issuer->key : out.key, EVP_sha256()), 0);
}

void WritePem(const std::string& file, X509* certificate, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr) << file;
  (void)fchmod(fileno(f), 0600);  // key material: its owner only
  if (certificate != nullptr) {
    ASSERT_EQ(PEM_write_X509(f, certificate), 1);
  }
  if (key != nullptr) {
    ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  std::fclose(f);
}

PemPair Write(const std::string& dir, const char* stem, const Issued& issued) {
  // For example, the stem "server" gives server.crt and server.key in `dir`.
  PemPair pair{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  WritePem(pair.certificate, issued.certificate, nullptr);
  WritePem(pair.privateKey, nullptr, issued.key);
  return pair;
}

constexpr long kDay = 24 * 3600;
constexpr char kLocalNames[] = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TlsFiles::TlsFiles(const std::string& dir) {
  // These objects live only during construction; afterwards the PEM files are what remains.
  Issued ca, s, c, u, e, w;
  // The CA comes first, since its key signs most of the others.
  Issue(ca, "Karvelo test CA", nullptr, nullptr, -kDay, 30 * kDay);
  Issue(s, "localhost", kLocalNames, &ca, -kDay, 30 * kDay);
  Issue(c, "test client", "DNS:client.test", &ca, -kDay, 30 * kDay);
  Issue(u, "localhost", kLocalNames, nullptr, -kDay, 30 * kDay);
  // Valid from three days ago until yesterday: the issuer and names are right, so only the dates
  // can make it fail.
  Issue(e, "localhost", kLocalNames, &ca, -3 * kDay, -kDay);
  Issue(w, "elsewhere.test", "DNS:elsewhere.test,IP:10.9.8.7", &ca, -kDay, 30 * kDay);
  caFile = dir + "/ca.crt";
  WritePem(caFile, ca.certificate, nullptr);
  server = Write(dir, "server", s);
  client = Write(dir, "client", c);
  untrusted = Write(dir, "untrusted", u);
  expired = Write(dir, "expired", e);
  wrongName = Write(dir, "wrongname", w);
}

int BoundLoopbackSocket(u16& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose a free one, which getsockname then reads back. The
  // caller owns the returned descriptor and must close it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

}  // namespace sectest
