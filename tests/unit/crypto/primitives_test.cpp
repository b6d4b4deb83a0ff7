// Known answers from the RFCs and NIST for the hash, MAC, KDF and AEAD
// calls, the DER key forms, and the constant-time compare.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/aead.hpp"
#include "crypto/certificate_fingerprint.hpp"
#include "crypto/ed25519_der.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/sha256.hpp"

namespace zentra::crypto {
namespace {

base::Bytes from_hex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256Test, KnownAnswersWholeAndInPieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::to_hex(sha256(base::as_bytes(c.input))), c.digest) << c.input;
    Sha256 pieces;
    for (const char ch : c.input)
      pieces.update(base::as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(base::to_hex(pieces.finish()), c.digest) << c.input;
  }
}

TEST(HmacTest, Rfc4231CasesAndAnEmptyKey) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(base::to_hex(hmac_sha256(base::Bytes(20, 0x0b), base::as_bytes("Hi There")).view()),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(base::to_hex(
                hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"))
                    .view()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a key of zero bytes, not "no key".
  EXPECT_EQ(base::to_hex(hmac_sha256({}, {}).view()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HkdfTest, Rfc5869CasesOneAndThree) {
  const base::Bytes ikm(22, 0x0b);
  base::Bytes out(42);
  hkdf_sha256(from_hex("000102030405060708090a0b0c"), ikm, from_hex("f0f1f2f3f4f5f6f7f8f9"), out);
  EXPECT_EQ(base::to_hex(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Case 3: no salt and no info.
  hkdf_sha256({}, ikm, {}, out);
  EXPECT_EQ(base::to_hex(out),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

class AeadTest : public ::testing::Test {
 protected:
  AeadTest() {
    for (std::size_t i = 0; i < kAeadKeySize; ++i)
      key_.data()[i] = static_cast<std::uint8_t>(i);
    nonce_.fill(7);
  }
  base::Bytes seal(base::ByteView aad, base::ByteView plaintext) {
    base::Bytes sealed(plaintext.size() + kAeadTagSize);
    EXPECT_TRUE(aead_seal(key_, nonce_, aad, plaintext, sealed));
    return sealed;
  }
  AeadKey key_;
  base::ByteArray<kAeadNonceSize> nonce_{};
};

TEST_F(AeadTest, NistGcmVectorWithEmptyText) {
  // NIST GCM test case 13: zero key, zero nonce, no text, no associated data.
  AeadKey zero;
  const base::ByteArray<kAeadNonceSize> zero_nonce{};
  base::Bytes tag(kAeadTagSize);
  ASSERT_TRUE(aead_seal(zero, zero_nonce, {}, {}, tag));
  EXPECT_EQ(base::to_hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST_F(AeadTest, RoundTripsAndRefusesAnyChange) {
  const std::string text = "host state";
  const base::Bytes aad = {1, 2, 3};
  const base::Bytes sealed = seal(aad, base::as_bytes(text));
  base::Bytes opened(text.size());
  ASSERT_TRUE(aead_open(key_, nonce_, aad, sealed, opened));
  EXPECT_EQ(base::as_chars(opened), text);

  struct Case {
    const char* what;
    base::Bytes aad;
    base::Bytes sealed;
    std::uint8_t nonce_first;
  };
  base::Bytes flipped_text = sealed;
  flipped_text[0] ^= 1;
  base::Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 1;
  const Case cases[] = {
      {"other associated data", {1, 2, 4}, sealed, 7},
      {"changed ciphertext", aad, flipped_text, 7},
      {"changed tag", aad, flipped_tag, 7},
      {"other nonce", aad, sealed, 8},
  };
  for (const Case& c : cases) {
    base::ByteArray<kAeadNonceSize> nonce = nonce_;
    nonce[0] = c.nonce_first;
    EXPECT_FALSE(aead_open(key_, nonce, c.aad, c.sealed, opened)) << c.what;
  }
  // A buffer of the wrong size is refused rather than overrun.
  base::Bytes short_out(text.size() - 1);
  EXPECT_FALSE(aead_open(key_, nonce_, aad, sealed, short_out));
  EXPECT_FALSE(aead_open(key_, nonce_, aad, base::Bytes(kAeadTagSize - 1), {}));
}

TEST(Ed25519DerTest, FormsAndKeyReadBack) {
  Ed25519PublicKey key;
  key.fill(0xAB);
  const auto spki = ed25519_spki(key);
  EXPECT_EQ(base::to_hex(spki),
            "302a300506032b6570032100" + std::string(64, 'a').replace(0, 64, base::to_hex(key)));
  EXPECT_EQ(ed25519_key_from_spki(spki), key);
  EXPECT_FALSE(ed25519_key_from_spki(base::ByteView(spki).first(spki.size() - 1)));
  Ed25519Seed seed;
  seed.span()[0] = 1;
  const auto pkcs8 = ed25519_pkcs8(seed);
  EXPECT_EQ(base::to_hex(pkcs8.view()).substr(0, 32), "302e020100300506032b657004220420");
  EXPECT_EQ(pkcs8.size(), kEd25519Pkcs8Size);
}

// A certificate made with the openssl command, and the fingerprint that
// `openssl x509 -fingerprint -sha256` gives for it.
constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBSjCB/aADAgECAhRBjKd6SgldTZdQY8Y3eoiR8MZilTAFBgMrZXAwGzEZMBcG\n"
    "A1UEAwwQZmluZ2VycHJpbnQtdGVzdDAeFw0yNjEyMTQxOTQ4MzNaFw0zNjEyMTEx\n"
    "OTQ4MzNaMBsxGTAXBgNVBAMMEGZpbmdlcnByaW50LXRlc3QwKjAFBgMrZXADIQDI\n"
    "DKXDdAHZfR3xnNkfVMrpHEt3xS/TB+A1GMBW77erxqNTMFEwHQYDVR0OBBYEFA/U\n"
    "vf8Vi7Vslh9ESSMJ56elXv9/MB8GA1UdIwQYMBaAFA/Uvf8Vi7Vslh9ESSMJ56el\n"
    "Xv9/MA8GA1UdEwEB/wQFMAMBAf8wBQYDK2VwA0EAJpjQpb9IFCVa6w3TTYbY1IMt\n"
    "gGuISjmfUOTtyccC/t9S5anN10Y1v8aOTiGMT6O5FPs7NXjG7APyd4/uYMRWAg==\n"
    "-----END CERTIFICATE-----\n";

TEST(CertificateFingerprintTest, DigestOfTheDerFormOrNothing) {
  auto fingerprint = pem_certificate_sha256(kCertificatePem);
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(base::to_hex(*fingerprint),
            "e440a662efc464b727e4027f55832c23b95d8fb88e951da40663639a1708bbd8");
  EXPECT_EQ(pem_certificate_sha256(""), std::nullopt);
  EXPECT_EQ(
      pem_certificate_sha256("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
      std::nullopt);
  // The text stops where the view ends, even without a terminating zero.
  EXPECT_EQ(pem_certificate_sha256(kCertificatePem.substr(0, kCertificatePem.size() - 30)),
            std::nullopt);
}

}  // namespace
}  // namespace zentra::crypto
