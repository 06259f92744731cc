/*
 * Drives both ends of the handshake in memory with freshly generated keys and hand-picked times,
 * so nothing waits on a clock or a socket. The fixture holds an initiator identity, a responder
 * identity and a base time; Make turns two identities into one side's Handshake, and Respond walks
 * an initiation through the responder's steps. Steps within a test depend on the state that
 * earlier steps left in the same Handshake, so their order matters.
 */
#include "platform-components/wireguard/noise.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {
namespace {

StaticIdentity NewIdentity() { return *StaticIdentity::Make(GeneratePrivateKey()); }

Timestamp At(int64_t unix_seconds, int64_t nanos = 0) {
  using namespace std::chrono;
  return Tai64n(system_clock::time_point(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Uses the address text without its terminating zero; CookieChecker needs only that the same
// sender gives the same bytes.
Bytes Addr(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s));
}

class NoiseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Handshake> Make(const StaticIdentity& local, const StaticIdentity& peer,
                                  const Key& psk = Key{}) {
    auto hs = Handshake::Make(local, peer.public_key(), psk);
    EXPECT_TRUE(hs.ok());
    return std::move(hs).value();
  }

  // Runs the responder's side of an initiation; returns its error.
  Error Respond(Handshake& responder, Bytes init) {
    // ErrDecrypt is this helper's own way to report a bad mac1, as CheckMac1 returns just a bool.
    if (!CheckMac1(b_, init)) return ErrDecrypt;
    auto start = BeginInitiation(b_, init);
    if (!start.ok()) return start.err();
    return responder.ConsumeInitiation(*start);
  }

  StaticIdentity a_ = NewIdentity();  // initiator
  StaticIdentity b_ = NewIdentity();  // responder
  MonoTime now_ = MonoTime() + 1000 * kSecond;
};

TEST_F(NoiseTest, HandshakeYieldsMatchingKeypairs) {
  Key psk;
  RandomBytes(psk);
  struct Case {
    const char* name;
    Key initiator_psk, responder_psk;
    bool ok;
  };
  // With a key on one side only, the initiation still passes, since the pre-shared key enters the
  // derivation in the response; the mismatch first appears in ConsumeResponse.
  const Case cases[] = {
      {"no pre-shared key", Key{}, Key{}, true},
      {"same pre-shared key", psk, psk, true},
      {"pre-shared key on one side only", psk, Key{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ini = Make(a_, b_, c.initiator_psk);
    auto res = Make(b_, a_, c.responder_psk);
    auto init = ini->CreateInitiation(0x01020304, At(1700000000), now_);
    ASSERT_TRUE(init.ok());
    ASSERT_EQ(init->size(), kInitiationSize);
    EXPECT_EQ(ini->pending_index(), 0x01020304u);
    auto start = BeginInitiation(b_, *init);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start->initiator_static, a_.public_key());
    EXPECT_EQ(start->sender_index, 0x01020304u);
    ASSERT_TRUE(res->ConsumeInitiation(*start).ok());
    auto resp = res->CreateResponse(0x0a0b0c0d, now_);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->message.size(), kResponseSize);
    EXPECT_TRUE(CheckMac1(a_, resp->message));
    auto kp = ini->ConsumeResponse(resp->message, now_);
    if (!c.ok) {
      EXPECT_TRUE(Is(kp.err(), ErrDecrypt));
      continue;
    }
    ASSERT_TRUE(kp.ok());
    const Keypair& i = **kp;
    const Keypair& r = *resp->keypair;
    EXPECT_EQ(i.send_key, r.recv_key);
    EXPECT_EQ(i.recv_key, r.send_key);
    EXPECT_NE(i.send_key, i.recv_key);
    EXPECT_EQ(i.local_index, 0x01020304u);
    EXPECT_EQ(i.remote_index, 0x0a0b0c0du);
    EXPECT_EQ(r.local_index, 0x0a0b0c0du);
    EXPECT_EQ(r.remote_index, 0x01020304u);
    EXPECT_TRUE(i.initiator);
    EXPECT_FALSE(r.initiator);
    // Both handshakes are finished: a second response or a second response build fails.
    EXPECT_TRUE(Is(ini->ConsumeResponse(resp->message, now_).err(), ErrUnexpectedMessage));
    EXPECT_TRUE(Is(res->CreateResponse(7, now_).err(), ErrUnexpectedMessage));
  }
}

TEST_F(NoiseTest, WrongResponderKeyNeverYieldsASession) {
  StaticIdentity other = NewIdentity();
  auto ini = Make(a_, other);  // believes the responder's key is `other`
  auto init = ini->CreateInitiation(1, At(1700000000), now_);
  ASSERT_TRUE(init.ok());
  // mac1 is keyed with a hash of the responder's public key, here that of `other`, so b_ computes
  // a different MAC.
  EXPECT_FALSE(CheckMac1(b_, *init));
  // Even past mac1, the static key does not decrypt for the real responder.
  EXPECT_TRUE(Is(BeginInitiation(b_, *init).err(), ErrDecrypt));
  EXPECT_TRUE(CheckMac1(other, *init));
}

TEST_F(NoiseTest, InitiationTimestampMustIncrease) {
  auto ini = Make(a_, b_);
  auto res = Make(b_, a_);
  auto first = ini->CreateInitiation(1, At(1700000000, 500), now_);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Respond(*res, *first).ok());
  // The replay decrypts correctly and is refused only because its timestamp equals the last
  // accepted one.
  EXPECT_TRUE(Is(Respond(*res, *first), ErrStaleTimestamp)) << "replayed initiation";

  struct Case {
    const char* name;
    Timestamp ts;
    bool accepted;
  };
  // The rows depend on their order: once 501 ns is accepted, it is the value that 400 ns is
  // compared with. The second row has more nanoseconds but a smaller second, so it checks that
  // seconds count first.
  const Case cases[] = {
      {"same instant", At(1700000000, 500), false},
      {"clock went back", At(1699999999, 999999999), false},
      {"one nanosecond later", At(1700000000, 501), true},
      {"earlier than the newest accepted", At(1700000000, 400), false},
      {"next second", At(1700000001), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = ini->CreateInitiation(2, c.ts, now_);
    ASSERT_TRUE(init.ok());
    Error err = Respond(*res, *init);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_TRUE(Is(err, ErrStaleTimestamp));
    }
  }
}

TEST_F(NoiseTest, ForgedResponseLeavesTheInitiationInProgress) {
  auto ini = Make(a_, b_);
  auto res = Make(b_, a_);
  auto init = ini->CreateInitiation(1, At(1700000000), now_);
  ASSERT_TRUE(Respond(*res, *init).ok());
  auto resp = res->CreateResponse(2, now_);
  ASSERT_TRUE(resp.ok());
  auto forged = resp->message;
  // Changing the ephemeral key alters both the transcript hash and the DH input. The check below
  // asks only for failure, since DH or Open may be the step that reports it.
  forged[kResponseEphemeral] ^= 1;
  EXPECT_FALSE(ini->ConsumeResponse(forged, now_).ok());
  auto wrong_index = resp->message;
  // The receiver index is 1 in little-endian form, so its first byte becomes 0 and the message is
  // refused before any key is derived.
  wrong_index[kResponseReceiver] ^= 1;
  EXPECT_TRUE(Is(ini->ConsumeResponse(wrong_index, now_).err(), ErrUnexpectedMessage));
  // Succeeds only because both failed attempts left the chaining key, hash and ephemeral key
  // untouched.
  EXPECT_TRUE(ini->ConsumeResponse(resp->message, now_).ok());
}

TEST_F(NoiseTest, CookieReplyMakesTheNextInitiationCarryMac2) {
  CookieChecker checker(b_);
  auto ini = Make(a_, b_);
  EXPECT_TRUE(
      Is(ini->ConsumeCookieReply(std::vector<uint8_t>(kCookieReplySize, 0), now_), ErrMalformed));
  std::vector<uint8_t> reply0(kCookieReplySize, 0);
  // Type 3 gets past the type check that stopped the all-zero message above, so the missing
  // last_sent_mac1_ causes this error.
  reply0[0] = 3;
  EXPECT_TRUE(Is(ini->ConsumeCookieReply(reply0, now_), ErrUnexpectedMessage)) << "nothing sent";

  auto init = ini->CreateInitiation(1, At(1700000000), now_);
  ASSERT_TRUE(init.ok());
  EXPECT_TRUE(IsZero(Bytes(*init).subspan(kInitiationMac2, kMacSize)));
  EXPECT_FALSE(checker.CheckMac2(*init, Addr("192.0.2.1:1000"), now_));
  auto reply = checker.MakeReply(*init, Addr("192.0.2.1:1000"), now_);
  ASSERT_EQ(reply.size(), kCookieReplySize);
  EXPECT_EQ(LoadLE32(reply.data() + kCookieReplyReceiver), 1u);

  auto tampered = reply;
  // Byte 40 lies in the sealed cookie, which starts at byte 32, after 8 bytes of type and index
  // and the 24-byte nonce.
  tampered[40] ^= 1;
  EXPECT_TRUE(Is(ini->ConsumeCookieReply(tampered, now_), ErrDecrypt));
  // The reply must be consumed before the next CreateInitiation, which replaces the remembered
  // mac1 that it is bound to.
  ASSERT_TRUE(ini->ConsumeCookieReply(reply, now_).ok());

  // Five seconds is within the 120-second lifetime of both the stored cookie and the checker's
  // secret, so both sides compute the same mac2.
  MonoTime later = now_ + 5 * kSecond;
  auto retry = ini->CreateInitiation(2, At(1700000005), later);
  ASSERT_TRUE(retry.ok());
  EXPECT_TRUE(CheckMac1(b_, *retry));
  EXPECT_TRUE(checker.CheckMac2(*retry, Addr("192.0.2.1:1000"), later));
  EXPECT_FALSE(checker.CheckMac2(*retry, Addr("192.0.2.1:1001"), later)) << "other source";

  // A cookie older than its lifetime is no longer used.
  auto stale = ini->CreateInitiation(3, At(1700000200), now_ + kCookieLifetime);
  ASSERT_TRUE(stale.ok());
  // At an age of exactly 120 seconds the strict comparison in AddMacs already excludes the cookie.
  EXPECT_TRUE(IsZero(Bytes(*stale).subspan(kInitiationMac2, kMacSize)));
}

}  // namespace
}  // namespace cobble::wg
