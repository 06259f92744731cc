// Machine keys: the ECDSA P-256 private keys with which an enrolled device proves its identity
// to an account's registry. `KeyStore` is the interface the client reads and deletes them
// through; `FileKeyStore` keeps one PEM file per key in a directory of the app's state
// directory.
//
// Thread-safety: a Signer is immutable and may be used from any thread. FileKeyStore holds no
// mutable state; any number of threads may call it at once. Each call is one file-system
// operation, so a key deleted while another thread reads it yields the key or
// ErrNoMachineKey, never a torn file.
#ifndef COBBLE_CLI_SDK_HERE_PLATFORM_KEYSTORE_H_
#define COBBLE_CLI_SDK_HERE_PLATFORM_KEYSTORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace cobble::platform {

// Returned unwrapped by MachineKey when no key is stored under the name, so callers can test
// for it by identity.
inline const Error ErrNoMachineKey = Error::New("platform: no machine key for account");

// An ECDSA P-256 private key.
class Signer {
 public:
  // Takes ownership of one reference to `pkey`, which must be an EC key on P-256.
  explicit Signer(EVP_PKEY* pkey);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The public key as DER SubjectPublicKeyInfo.
  const std::string& PublicKeyDER() const { return spki_der_; }
  // The public key as the 65-byte uncompressed point 0x04 || X || Y.
  const std::string& PublicPoint() const { return point_; }

  // Signs `digest` (normally a 32-byte SHA-256 digest) with a fresh random nonce and returns
  // the ASN.1 DER ECDSA signature, SEQUENCE { r INTEGER, s INTEGER }. Fails with
  // "platform: sign: ..." when the crypto library refuses.
  Result<std::string> Sign(std::string_view digest) const;

  // The underlying key, owned by this Signer and valid while it lives. Callers may take their
  // own reference with EVP_PKEY_up_ref but must not change the key.
  EVP_PKEY* pkey() const { return pkey_; }

 private:
  EVP_PKEY* pkey_;
  std::string spki_der_;
  std::string point_;
};
using SignerPtr = std::shared_ptr<const Signer>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Makes and stores a new machine key under `name`.
  virtual Result<SignerPtr> Create(const std::string& name) = 0;
  // Removes the key stored under `name`; a name with no key counts as success.
  virtual Error Delete(const std::string& name) = 0;
  // Loads the key stored under `name`; ErrNoMachineKey when there is none.
  virtual Result<SignerPtr> MachineKey(const std::string& name) = 0;
};
using KeyStorePtr = std::shared_ptr<KeyStore>;

// Keys as files in one directory: the file for a name is the first 16 bytes of the SHA-256
// digest of the name, as 32 lower-case hex digits, plus ".key"; its content is PEM whose first
// block is an unencrypted PKCS#8 "PRIVATE KEY" holding an ECDSA P-256 key. Anything after the
// first block is ignored. A malformed file is reported, never repaired or removed.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::string dir) : dir_(std::move(dir)) {}

  // Generates a P-256 key and stores it as PKCS#8 PEM with mode 0600. The file is written
  // under a temporary name, flushed to disk and then linked into place, so readers see either
  // no key or the whole key. A key already stored under the name is never replaced: that
  // fails with "platform: create machine key: ..." (file exists) and leaves it as it was.
  Result<SignerPtr> Create(const std::string& name) override;
  // Fails with "platform: delete machine key: %w" for any failure other than a missing file.
  Error Delete(const std::string& name) override;
  // ErrNoMachineKey for a missing file; otherwise, on failure, one of
  // "platform: read machine key: %w", "platform: machine key file is not a PEM private key",
  // "platform: parse machine key: %w", "platform: machine key is not ECDSA P-256".
  Result<SignerPtr> MachineKey(const std::string& name) override;

  // The file that holds the key for `name`.
  std::string path(std::string_view name) const;
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
};

// Creates `dir` and its missing parents with mode 0700 (an existing directory is accepted
// unchanged) and returns a store on it. Fails with "platform: key store dir: %w".
Result<std::shared_ptr<FileKeyStore>> NewFileKeyStore(const std::string& dir);

}  // namespace cobble::platform

#endif  // COBBLE_CLI_SDK_HERE_PLATFORM_KEYSTORE_H_
