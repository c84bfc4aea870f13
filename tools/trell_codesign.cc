// trell-codesign: reports who signed a file, with the command line of the platform's signing
// tool ("-dvv FILE"). The signature is a detached CMS signature in FILE.p7s (DER or PEM), checked
// with OpenSSL against the trust store: a PEM bundle at <tool folder>/../Resources/
// trust-store.pem, or the file given with "--trust-store FILE" before the other arguments.
//
// On success it prints one "Authority=<common name>" line per certificate of the chain, leaf
// first, and exits 0. A missing, malformed or non-verifying signature prints nothing on
// standard output and exits 1; a usage or trust-store error exits 2.
// cms.h declares its PEM readers only when pem.h came first.
#include <openssl/pem.h>
// (kept apart so the order survives formatting)
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr int kNotVerified = 1;
constexpr int kUsage = 2;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void freeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
void freeList(STACK_OF(X509) * certs) { sk_X509_free(certs); }
// Certificates held by reference count, and a list borrowing certificates owned elsewhere.
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCerts>>;
using CertListPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeList>>;

std::string defaultTrustStore() {
  const std::string path = platform::ownExecutable();
  if (path.empty()) return "";
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  return folder + "/../Resources/trust-store.pem";
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CmsPtr readSignature(const std::string& path) {
  BioPtr in(BIO_new_file(path.c_str(), "rb"));
  if (!in) return nullptr;
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (cms) return cms;
  in.reset(BIO_new_file(path.c_str(), "rb"));
  if (!in) return nullptr;
  return CmsPtr(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
}

// The readers of our output split lines at any newline character, so a name must not be able to
// start a line of its own: control characters and Unicode line breaks become '?'.
std::string printable(const unsigned char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < n && s[i + 1] == 0x85) {
      out += '?';
      i += 1;
    } else if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out += '?';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string authorityName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      std::string name = printable(utf8, static_cast<size_t>(len));
      OPENSSL_free(utf8);
      return name;
    }
  }
  BioPtr mem(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(mem.get(), subject, 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long len = BIO_get_mem_data(mem.get(), &text);
  return printable(reinterpret_cast<const unsigned char*>(text),
                   len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string trustStore;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--trust-store" && i + 1 < argc) {
      trustStore = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      continue;  // display options such as "-dvv" change nothing here
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "usage: trell-codesign [--trust-store FILE] -dvv FILE\n");
      return kUsage;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: trell-codesign [--trust-store FILE] -dvv FILE\n");
    return kUsage;
  }
  if (trustStore.empty()) trustStore = defaultTrustStore();

  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), trustStore.c_str()) != 1) {
    std::fprintf(stderr, "trell-codesign: cannot load the trust store\n");
    return kUsage;
  }
  // Code-signing certificates need not be fit for e-mail, which CMS checks by default; the key
  // usage of the leaf is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

  if (!isRegularFile(file)) {
    std::fprintf(stderr, "trell-codesign: not a file\n");
    return kNotVerified;
  }
  CmsPtr cms = readSignature(file + ".p7s");
  if (!cms || CMS_is_detached(cms.get()) != 1 ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    std::fprintf(stderr, "trell-codesign: code object is not signed at all\n");
    return kNotVerified;
  }
  BioPtr content(BIO_new_file(file.c_str(), "rb"));
  if (!content) return kNotVerified;
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    std::fprintf(stderr, "trell-codesign: the signature does not verify\n");
    return kNotVerified;
  }
  CertListPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    std::fprintf(stderr, "trell-codesign: expected exactly one signer\n");
    return kNotVerified;
  }
  X509* leaf = sk_X509_value(signers.get(), 0);
  uint32_t usage = X509_get_extended_key_usage(leaf);
  if (usage != UINT32_MAX && !(usage & XKU_CODE_SIGN)) {
    std::fprintf(stderr, "trell-codesign: the signer may not sign code\n");
    return kNotVerified;
  }

  CertsPtr untrusted(CMS_get1_certs(cms.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1 ||
      X509_verify_cert(ctx.get()) != 1) {
    std::fprintf(stderr, "trell-codesign: the signer's chain does not verify\n");
    return kNotVerified;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  std::string report;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    report += "Authority=" + authorityName(sk_X509_value(chain, i)) + "\n";
  }
  std::fputs(report.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kNotVerified;
}
