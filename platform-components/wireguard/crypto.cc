/*
 * Wraps OpenSSL into the cryptographic operations of the tunnel protocol: X25519, BLAKE2s hashing
 * and MACs, an HMAC-based key derivation, ChaCha20-Poly1305 with short and extended nonces, and
 * TAI64N timestamps. Hashing, MACs and encryption run on contexts kept per thread, so they need no
 * locks, and each operation starts by initializing its context again. Unusable keys and failed
 * authentication come back as errors, while failures of the hash, MAC, cipher setup or random
 * source end the process.
 */
#include "platform-components/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cobble::wg {
namespace {

// For failures that leave no usable result in functions that cannot report one, such as Hash;
// going on would mean using unset bytes as keys or tags.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "wireguard: %s failed\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Per-thread contexts. Creating an EVP context costs about as much as sealing a small packet,
// so each thread keeps one of each kind for its lifetime.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // Filled in by the constructor body, because a MAC context can be created only from a fetched
  // algorithm.
  EVP_MAC_CTX* mac = nullptr;
  ThreadContexts();
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_MAC_CTX_free(mac);
  }
};

// Fetched once, on first use, and kept for the life of the process. The static initializer is
// thread-safe, and reusing the fetched object spares each hash an algorithm lookup.
const EVP_MD* Blake2s() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) Fatal("BLAKE2S-256 fetch");
    return m;
  }();
  return md;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) Fatal("ChaCha20-Poly1305 fetch");
    return cipher;
  }();
  return c;
}

ThreadContexts::ThreadContexts() {
  static EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (blake2smac == nullptr) Fatal("BLAKE2SMAC fetch");
  mac = EVP_MAC_CTX_new(blake2smac);
  if (md == nullptr || seal == nullptr || open == nullptr || mac == nullptr) Fatal("EVP alloc");
  // Binds the cipher without a key or nonce. SealWithNonce and OpenWithNonce later pass a null
  // cipher and set only those two, which works only because the algorithm is already in place.
  if (EVP_CipherInit_ex(seal, ChaChaPoly(), nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CipherInit_ex(open, ChaChaPoly(), nullptr, nullptr, nullptr, 0) != 1) {
    Fatal("ChaCha20-Poly1305 init");
  }
}

// Callers on one thread get the same object, so an operation must finish with its context before
// another of the same kind starts. Hmac respects this by running its two hashes one after the
// other.
ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  // Little-endian counter after four zero bytes: counter 0x0102 gives nonce[4] = 0x02 and nonce[5]
  // = 0x01.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  // The comma sequences the two updates, so the rotation already sees the new x[a]. The same holds
  // on the lines below.
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
}

uint32_t Load32(const uint8_t* p) {
  // Little-endian: bytes 01 02 03 04 load as 0x04030201. Widening before the shift keeps a high
  // top byte from overflowing int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// HChaCha20: the ChaCha20 rounds over the key and the nonce's first 16 bytes, whose first and
// last rows (without the final addition of the input) are the subkey of XChaCha20.
Key HChaCha20(const Key& key, const uint8_t* nonce16) {
  // The state is four constant words, then eight key words in 4 to 11 and four nonce words in 12
  // to 15.
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce16 + 4 * i);
  // Each pass is two rounds, first the columns and then the diagonals, so ten passes make the 20
  // rounds.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  Key sub;
  // Words 0 to 3 become subkey bytes 0 to 15, and words 12 to 15 become bytes 16 to 31.
  const int rows[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) sub[4 * i + j] = static_cast<uint8_t>(x[rows[i]] >> (8 * j));
  }
  // The rounds are invertible, so the full final state would give back the key.
  OPENSSL_cleanse(x, sizeof(x));
  return sub;
}

// XChaCha20-Poly1305 is ChaCha20-Poly1305 under the HChaCha20 subkey, with the 12-byte nonce
// of four zero bytes and the extended nonce's last 8 bytes.
std::array<uint8_t, 12> XNonceTail(const std::array<uint8_t, kXNonceSize>& nonce) {
  std::array<uint8_t, 12> tail{};
  // Nonce bytes 16 to 23 land in tail bytes 4 to 11; the first 16 bytes have already gone into the
  // subkey.
  std::memcpy(tail.data() + 4, nonce.data() + 16, 8);
  return tail;
}

}  // namespace

void RandomBytes(MutableBytes out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Fatal("RAND_bytes");
}

bool IsZero(Bytes b) {
  uint8_t acc = 0;
  for (uint8_t v : b) acc |= v;
  return acc == 0;
}

bool Equal(Bytes a, Bytes b) {
  // Different lengths return at once, but equal-length contents are compared in constant time, so
  // timing does not tell how many leading bytes of a MAC match.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(MutableBytes b) { OPENSSL_cleanse(b.data(), b.size()); }

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: clears the low three bits of the first byte, then clears the top bit of the
  // last and sets the one below it. A last byte of 0xff becomes 0x7f and 0x00 becomes 0x40, so the
  // result is never all zero.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Result<Key> PublicKey(const Key& private_key) {
  // Clamping inside X25519 would turn a zero key into a working scalar, so OpenSSL alone would not
  // refuse it.
  if (IsZero(private_key)) return ErrBadKey;
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                            private_key.size()));
  Key pub;
  size_t len = pub.size();
  if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    return ErrBadKey;
  }
  return pub;
}

Result<Key> DH(const Key& private_key, const Key& public_key) {
  if (IsZero(private_key)) return ErrBadKey;
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                            private_key.size()));
  PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (priv == nullptr || peer == nullptr) return ErrBadKey;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  Key shared;
  size_t len = shared.size();
  // OpenSSL refuses a derivation whose result is all zero (a low-order peer point); the explicit
  // check below keeps that promise whatever the provider does.
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size() ||
      IsZero(shared)) {
    return ErrBadKey;
  }
  return shared;
}

// Hashes the parts as one joined string with no separators, so {"ab", "c"} and {"a", "bc"} give
// the same result. Where that matters, callers need parts of fixed length.
Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = Contexts().md;
  if (EVP_DigestInit_ex(ctx, Blake2s(), nullptr) != 1) Fatal("BLAKE2s init");
  for (Bytes p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Fatal("BLAKE2s update");
  }
  Key out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) Fatal("BLAKE2s final");
  return out;
}

Mac MAC(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = Contexts().mac;
  size_t size = kMacSize;
  // The parameter holds a pointer to size, which must therefore live until EVP_MAC_init has run.
  // BLAKE2 mixes the output length into its state, so this MAC is not a prefix of a longer one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Mac out;
  size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    Fatal("BLAKE2SMAC");
  }
  return out;
}

// Standard HMAC over BLAKE2s. The 32-byte key is shorter than the 64-byte block, so it is only
// padded with zeros and never hashed first.
Key Hmac(const Key& key, Bytes data) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> ipad{}, opad{};
  for (size_t i = 0; i < kBlock; ++i) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Key inner = Hash({ipad, data});
  Key out = Hash({opad, inner});
  // Each pad is the key XORed with a constant, so it is as secret as the key.
  Wipe(ipad);
  Wipe(opad);
  Wipe(inner);
  return out;
}

void Kdf(const Key& key, Bytes input, std::span<Key> out) {
  // key and input are read only here, before any output is written, so an element of out may be
  // the same object as key.
  Key t0 = Hmac(key, input);
  std::array<uint8_t, kKeySize + 1> buf;
  size_t len = 0;
  // HKDF expansion with no info string: the first output is Hmac(t0, 01), the second Hmac(t0,
  // first output followed by 02). So buf holds 1 byte in the first round and 33 from then on. The
  // index must fit in one byte, which limits out to 255 keys.
  for (size_t i = 0; i < out.size(); ++i) {
    buf[len] = static_cast<uint8_t>(i + 1);
    out[i] = Hmac(t0, Bytes(buf.data(), len + 1));
    std::memcpy(buf.data(), out[i].data(), kKeySize);
    len = kKeySize;
  }
  Wipe(t0);
  Wipe(buf);
}

namespace {

// out must have room for the plaintext plus kTagSize bytes; the tag is written right behind the
// ciphertext, so for 10 bytes of plaintext it starts at out[10].
void SealWithNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes plaintext, Bytes ad,
                   MutableBytes out) {
  EVP_CIPHER_CTX* ctx = Contexts().seal;
  int len = 0;
  // The order is fixed by the AEAD: key and nonce, associated data (marked by a null output),
  // plaintext, final, and only then the tag. Empty spans are skipped because their data pointer
  // may be null.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 1) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) !=
          1) {
    Fatal("ChaCha20-Poly1305 seal");
  }
}

Error OpenWithNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes ciphertext,
                    Bytes ad, MutableBytes out) {
  // Without this check the subtraction below would wrap around. Input of exactly kTagSize bytes is
  // valid and means an empty message.
  if (ciphertext.size() < kTagSize) return ErrDecrypt;
  const size_t n = ciphertext.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = Contexts().open;
  // The tag is copied first: `out` may alias the ciphertext, and decryption overwrites it.
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, kTagSize);
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 0) != 1 ||
      (!ad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (n > 0 &&
       EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
    Fatal("ChaCha20-Poly1305 open");
  }
  // The tag is verified only here, after the plaintext has been written to out, so on a mismatch
  // the unauthenticated bytes are wiped. If out aliases the ciphertext, that is lost as well.
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) <= 0) {
    Wipe(out.first(n));
    return ErrDecrypt;
  }
  return Error();
}

}  // namespace

// A counter must not be used twice with the same key: the keystream would repeat and expose the
// XOR of the two plaintexts.
void Seal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, MutableBytes out) {
  SealWithNonce(key, Nonce(counter), plaintext, ad, out);
}

Error Open(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, MutableBytes out) {
  return OpenWithNonce(key, Nonce(counter), ciphertext, ad, out);
}

void XSeal(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext, Bytes ad,
           MutableBytes out) {
  Key sub = HChaCha20(key, nonce.data());
  SealWithNonce(sub, XNonceTail(nonce), plaintext, ad, out);
  Wipe(sub);
}

Error XOpen(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
            Bytes ad, MutableBytes out) {
  Key sub = HChaCha20(key, nonce.data());
  // The result is held in err so that the subkey is wiped on success and failure alike.
  Error err = OpenWithNonce(sub, XNonceTail(nonce), ciphertext, ad, out);
  Wipe(sub);
  return err;
}

Timestamp Tai64n(std::chrono::system_clock::time_point wall) {
  auto since_epoch = wall.time_since_epoch();
  // Floor, not truncation, keeps the nanoseconds within 0 to 999999999 even before the epoch:
  // -0.25 s becomes -1 s and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  // The base is 2^62 + 10, so the epoch itself gets the label 0x400000000000000a. The sum is
  // unsigned, so negative seconds wrap to the right smaller label.
  uint64_t label = 0x400000000000000AULL + static_cast<uint64_t>(secs.count());
  uint32_t ns = static_cast<uint32_t>(nanos.count());
  Timestamp ts;
  // Big-endian seconds followed by big-endian nanoseconds make a bytewise comparison of two
  // timestamps agree with their order in time.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return ts;
}

}  // namespace cobble::wg
