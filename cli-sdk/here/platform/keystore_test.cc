#include "cli-sdk/here/platform/keystore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace cobble::platform {
namespace {

class KeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileKeyStore> Store() {
    auto store = NewFileKeyStore(root_ + "/keys");
    EXPECT_TRUE(store.ok()) << store.err().Text();
    return store.ok() ? *store : nullptr;
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  testsupport::TempDir tmp_{"keystore_test.", "/tmp"};
  const std::string root_ = tmp_.path();
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PEM text of `pkey`, either as PKCS#8 or in the key type's own (traditional) form.
std::string Pem(EVP_PKEY* pkey, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return out;
}

bool Verify(EVP_PKEY* pub, const std::string& digest, const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string Sha256(const std::string& msg) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sum);
  return std::string(reinterpret_cast<char*>(sum), sizeof(sum));
}

TEST_F(KeyStoreTest, PathIsTruncatedSha256HexOfTheName) {
  auto store = Store();
  ASSERT_TRUE(store);
  // Digests computed independently of this code.
  EXPECT_EQ(store->path("https://cobble.example"),
            root_ + "/keys/7b599a818582db436ce165591cbfeb86.key");
  EXPECT_EQ(store->path(""), root_ + "/keys/e3b0c44298fc1c149afbf4c8996fb924.key");
  EXPECT_EQ(store->path("https://cobble.example"), store->path("https://cobble.example"));
  EXPECT_NE(store->path("https://cobble.example"), store->path("https://cobble.examplf"));
  std::string base = std::filesystem::path(store->path("x")).filename();
  EXPECT_EQ(base.size(), 36u);
}

TEST_F(KeyStoreTest, NewFileKeyStoreMakesDirectoriesPrivate) {
  mode_t old = ::umask(022);
  auto store = NewFileKeyStore(root_ + "/a/b/keys");
  ::umask(old);
  ASSERT_TRUE(store.ok()) << store.err().Text();
  struct stat st;
  for (const char* sub : {"/a", "/a/b", "/a/b/keys"}) {
    SCOPED_TRACE(sub);
    ASSERT_EQ(::stat((root_ + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // An existing directory is accepted as it is.
  ASSERT_EQ(::mkdir((root_ + "/open").c_str(), 0755), 0);
  ::chmod((root_ + "/open").c_str(), 0755);
  ASSERT_TRUE(NewFileKeyStore(root_ + "/open").ok());
  ASSERT_EQ(::stat((root_ + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file in the way is reported.
  WriteFile(root_ + "/file", "x");
  auto bad = NewFileKeyStore(root_ + "/file/keys");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "platform: key store dir: mkdir " + root_ + "/file: not a directory");
  EXPECT_TRUE(IsErrno(bad.err(), ENOTDIR));
}

TEST_F(KeyStoreTest, CreatedKeySignsAndVerifies) {
  auto store = Store();
  ASSERT_TRUE(store);
  auto created = store->Create("https://cobble.example");
  ASSERT_TRUE(created.ok()) << created.err().Text();

  std::string path = store->path("https://cobble.example");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(std::filesystem::directory_iterator(store->dir())->path(), path)
      << "no temporary file may be left behind";

  auto loaded = store->MachineKey("https://cobble.example");
  ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
  EXPECT_EQ((*loaded)->PublicKeyDER(), (*created)->PublicKeyDER());
  ASSERT_EQ((*loaded)->PublicPoint().size(), 65u);
  EXPECT_EQ((*loaded)->PublicPoint()[0], '\x04');

  std::string digest = Sha256("assertion");
  auto sig = (*loaded)->Sign(digest);
  ASSERT_TRUE(sig.ok()) << sig.err().Text();
  EXPECT_EQ((*sig)[0], '\x30') << "DER SEQUENCE";

  // Verify with a key rebuilt from each public form.
  const auto* der = reinterpret_cast<const unsigned char*>((*loaded)->PublicKeyDER().data());
  EVP_PKEY* from_der = d2i_PUBKEY(nullptr, &der, (*loaded)->PublicKeyDER().size());
  ASSERT_NE(from_der, nullptr);
  EXPECT_TRUE(Verify(from_der, digest, *sig));
  EXPECT_FALSE(Verify(from_der, Sha256("other"), *sig));
  EVP_PKEY_free(from_der);

  EVP_PKEY* from_point = EVP_PKEY_new();
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<char*>((*loaded)->PublicPoint().data()),
                                        65),
      OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx, &from_point, EVP_PKEY_PUBLIC_KEY, params), 1);
  EXPECT_TRUE(Verify(from_point, digest, *sig));
  EVP_PKEY_free(from_point);
  EVP_PKEY_CTX_free(fctx);
}

TEST_F(KeyStoreTest, CreateNeverReplacesAStoredKey) {
  auto store = Store();
  ASSERT_TRUE(store);
  auto first = store->Create("acct");
  ASSERT_TRUE(first.ok());
  std::string before = ReadAll(store->path("acct"));
  auto second = store->Create("acct");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().Text().rfind("platform: create machine key: link ", 0), 0u)
      << second.err().Text();
  EXPECT_TRUE(IsErrno(second.err(), EEXIST));
  EXPECT_EQ(ReadAll(store->path("acct")), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store->dir()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(KeyStoreTest, MissingKeyIsExactlyTheSentinel) {
  auto store = Store();
  ASSERT_TRUE(store);
  auto key = store->MachineKey("nobody");
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.err().SameAs(ErrNoMachineKey)) << key.err().Text();
}

TEST_F(KeyStoreTest, DeleteRemovesAndToleratesMissingFiles) {
  auto store = Store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Create("acct").ok());
  EXPECT_TRUE(store->Delete("acct").ok());
  EXPECT_TRUE(store->MachineKey("acct").err().SameAs(ErrNoMachineKey));
  EXPECT_TRUE(store->Delete("acct").ok());
  EXPECT_TRUE(store->Delete("never-existed").ok());

  // A failure other than a missing file is reported.
  ASSERT_EQ(::mkdir(store->path("dir").c_str(), 0700), 0);
  Error err = store->Delete("dir");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("platform: delete machine key: remove " + store->path("dir"), 0), 0u)
      << err.Text();
}

TEST_F(KeyStoreTest, MachineKeyAcceptsOnlyPKCS8P256) {
  const std::string p256 = Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), true);
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // error text, or nullptr for success
  };
  const Case cases[] = {
      {"pkcs8 p256", p256, nullptr},
      {"text before and blocks after", "comment\n" + p256 + "trailing\n" + p256, nullptr},
      {"sec1 p256", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), false),
       "platform: machine key file is not a PEM private key"},
      {"p384", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), true),
       "platform: machine key is not ECDSA P-256"},
      {"rsa", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), true),
       "platform: machine key is not ECDSA P-256"},
      {"ed25519", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), true),
       "platform: machine key is not ECDSA P-256"},
      {"empty file", "", "platform: machine key file is not a PEM private key"},
      {"no pem", "not a key\n", "platform: machine key file is not a PEM private key"},
      {"other label first", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + p256,
       "platform: machine key file is not a PEM private key"},
      {"bad pkcs8 bytes", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n",
       "platform: parse machine key: "},
  };
  auto store = Store();
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(store->path(c.name), c.content);
    auto key = store->MachineKey(c.name);
    if (c.want == nullptr) {
      ASSERT_TRUE(key.ok()) << key.err().Text();
      auto sig = (*key)->Sign(Sha256("m"));
      EXPECT_TRUE(sig.ok());
      continue;
    }
    ASSERT_FALSE(key.ok());
    std::string want = c.want;
    if (want.back() == ' ') {
      EXPECT_EQ(key.err().Text().rfind(want, 0), 0u) << key.err().Text();
      EXPECT_GT(key.err().Text().size(), want.size());
    } else {
      EXPECT_EQ(key.err().Text(), want);
    }
  }
}

TEST_F(KeyStoreTest, UnreadableKeyFileIsAReadError) {
  auto store = Store();
  ASSERT_TRUE(store);
  ASSERT_EQ(::mkdir(store->path("acct").c_str(), 0700), 0);
  auto key = store->MachineKey("acct");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.err().Text(),
            "platform: read machine key: read " + store->path("acct") + ": is a directory");
  EXPECT_TRUE(IsErrno(key.err(), EISDIR));
}

}  // namespace
}  // namespace cobble::platform
