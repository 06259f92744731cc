#include "cli-sdk/here/platform/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"

namespace cobble::platform {
namespace {

// The RFC 7468 label of an unencrypted PKCS#8 private key.
constexpr std::string_view kPKCS8Label = "PRIVATE KEY";
// OpenSSL's name for NIST P-256.
constexpr std::string_view kP256Group = "prime256v1";

// The reason of the most recent OpenSSL error as a leaf error; the error queue is cleared.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error::New(Sprintf("%s: %s", what, reason != nullptr ? reason : "unknown error"));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool IsP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == kP256Group;
}

// The DER bytes of the first PEM block, or nullopt when there is no block or its label is not
// kPKCS8Label.
std::optional<std::string> FirstPKCS8Block(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &label, &header, &data, &len);
  ERR_clear_error();
  std::optional<std::string> der;
  if (ok == 1 && label != nullptr && kPKCS8Label == label) {
    der.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<PkeyPtr> ParsePKCS8(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return OpenSSLError("invalid PKCS#8 private key");
  PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) return OpenSSLError("invalid PKCS#8 private key");
  return pkey;
}

Result<std::string> EncodePKCS8PEM(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("encode PKCS#8 private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Error WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError::From("write", path, errno);
    off += static_cast<size_t>(n);
  }
  return Error();
}

// Writes `data` to a new file at `path` with mode 0600, never replacing an existing file and
// never exposing a partly written one: temporary file, fsync, link into place, fsync the
// directory.
Error WriteNewFileDurably(const std::string& dir, const std::string& path,
                          const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return PathError::From("open", tmp, errno);
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = PathError::From("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError::From("close", tmp, errno);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) err = PathError::From("link", path, errno);
  ::unlink(tmp.c_str());
  if (err) return err;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Best effort: the key is complete either way; this makes the new name itself durable.
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace

Signer::Signer(EVP_PKEY* pkey) : pkey_(pkey) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey_, &der);
  if (len > 0) spki_der_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  std::unique_ptr<BIGNUM, BnFree> xg(x), yg(y);
  if (x != nullptr && y != nullptr) {
    unsigned char point[65];
    point[0] = 0x04;
    if (BN_bn2binpad(x, point + 1, 32) == 32 && BN_bn2binpad(y, point + 33, 32) == 32) {
      point_.assign(reinterpret_cast<const char*>(point), sizeof(point));
    }
  }
  ERR_clear_error();
}

Signer::~Signer() { EVP_PKEY_free(pkey_); }

Result<std::string> Signer::Sign(std::string_view digest) const {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  const auto* tbs = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs, digest.size()) != 1) {
    return OpenSSLError("platform: sign");
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, tbs,
                    digest.size()) != 1) {
    return OpenSSLError("platform: sign");
  }
  sig.resize(len);
  return sig;
}

std::string FileKeyStore::path(std::string_view name) const {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (int i = 0; i < 16; ++i) {
    file += kHex[sum[i] >> 4];
    file += kHex[sum[i] & 0xf];
  }
  file += ".key";
  return JoinPath({dir_, file});
}

Result<SignerPtr> FileKeyStore::MachineKey(const std::string& name) {
  Result<std::string> pem = ReadSmallFile(path(name));
  if (!pem.ok()) {
    if (IsErrno(pem.err(), ENOENT)) return ErrNoMachineKey;
    return Errorf("platform: read machine key: %w", pem.err());
  }
  std::optional<std::string> der = FirstPKCS8Block(*pem);
  if (!der) return Error(Errorf("platform: machine key file is not a PEM private key"));
  Result<PkeyPtr> pkey = ParsePKCS8(*der);
  if (!pkey.ok()) return Errorf("platform: parse machine key: %w", pkey.err());
  if (!IsP256(pkey->get())) return Errorf("platform: machine key is not ECDSA P-256");
  return SignerPtr(std::make_shared<Signer>(pkey->release()));
}

Error FileKeyStore::Delete(const std::string& name) {
  std::string p = path(name);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Errorf("platform: delete machine key: %w", PathError::From("remove", p, errno));
  }
  return Error();
}

Result<SignerPtr> FileKeyStore::Create(const std::string& name) {
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return Errorf("platform: create machine key: %w", OpenSSLError("generate"));
  ASSIGN_OR_RETURN(std::string pem, EncodePKCS8PEM(pkey.get()));
  Error err = WriteNewFileDurably(dir_, path(name), pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (err) return Errorf("platform: create machine key: %w", err);
  return SignerPtr(std::make_shared<Signer>(pkey.release()));
}

Result<std::shared_ptr<FileKeyStore>> NewFileKeyStore(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0700)) return Errorf("platform: key store dir: %w", err);
  return std::make_shared<FileKeyStore>(dir);
}

}  // namespace cobble::platform
