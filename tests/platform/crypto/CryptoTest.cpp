#include "platform/crypto/Crypto.hpp"
#include "tests/platform/crypto/TestCertificate.hpp"
#include "tests/support/TestSupport.hpp"
#include <gtest/gtest.h>
#include <tuple>

namespace corvane::platform {
namespace {

class CryptoKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mine = test::makeTestCertificate(dir.path(), "Test Client");
        other = test::makeTestCertificate(dir.path(), "Other");
    }
    static inline test::TempDir dir;
    static inline test::TestCertificate mine, other;
    const PrivateKey& key = mine.key;
    const Bytes &certificate = mine.der, &otherCertificate = other.der;
};

TEST_F(CryptoKeys, SignaturesVerifyOnlyUnderTheSignersCertificateAndMessage) {
    const Bytes message = bytesOf("pairing challenge");
    const Bytes signature = Crypto::signSha256(key, message);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(Crypto::verifySha256(certificate, message, signature));
    Bytes flipped = signature;
    flipped[100] ^= 0x01;
    for (const auto& [signer, text, signed_] : {std::tuple{certificate, message, flipped},
             {certificate, bytesOf("pairing challengf"), signature}, {otherCertificate, message, signature},
             {certificate, message, Bytes{}}, {bytesOf("not a certificate"), message, signature}})
        EXPECT_FALSE(Crypto::verifySha256(signer, text, signed_)) << signer.size() << " " << signed_.size();
    EXPECT_EQ(test::failureOf<CryptoError>([&] { Crypto::signSha256(PrivateKey(), message); }), "no key");
    const auto unsigned_ = test::errorOf<CryptoError>([&] { Crypto::signSha256(PrivateKey(), message); });
    ASSERT_TRUE(unsigned_.has_value());
    EXPECT_EQ(unsigned_->kind, CryptoError::Kind::sign);
}

TEST_F(CryptoKeys, KeysAndCertificatesReadAndWriteAsOpensslDoes) {
    EXPECT_EQ(key.toPem(), test::readWhole(mine.keyPem));
    const auto restored = PrivateKey::fromPem(key.toPem());
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(restored->matchesCertificate(certificate));
    EXPECT_FALSE(restored->matchesCertificate(otherCertificate));
    EXPECT_FALSE(restored->matchesCertificate(bytesOf("junk")));
    EXPECT_FALSE(PrivateKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").has_value());
    // 30 82 01 0A | 02 82 01 01 00 <256-byte modulus> | 02 03 01 00 01
    const Bytes pkcs1 = restored->publicKeyPkcs1();
    ASSERT_EQ(pkcs1.size(), 270u);
    EXPECT_EQ(Bytes(pkcs1.begin(), pkcs1.begin() + 9), (Bytes{0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}));
    EXPECT_EQ(Bytes(pkcs1.end() - 5, pkcs1.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_TRUE(Crypto::isCertificate(certificate));
    EXPECT_EQ(Crypto::certificateCommonName(certificate), "Test Client");
    Bytes trailing = certificate;
    trailing.push_back(0x00);
    EXPECT_EQ(std::pair(Crypto::isCertificate(trailing), Crypto::isCertificate(Bytes(certificate.begin(), certificate.end() - 1))),
              std::pair(false, false));
    EXPECT_FALSE(Crypto::certificateCommonName(bytesOf("junk")).has_value());
}

TEST(Crypto, AesMeetsItsVectorAndDigestsRandomBytesAndBase64AreStrict) {
    const Bytes key{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const Bytes plain{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Bytes cipher{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(Crypto::aes128Ecb(plain, key, true), cipher);
    EXPECT_EQ(Crypto::aes128Ecb(cipher, key, false), plain);
    EXPECT_TRUE(Crypto::aes128Ecb({}, key, true).empty());
    struct Row { std::size_t keySize, dataSize; std::int32_t status; };  // kCCKeySizeError, kCCAlignmentError
    for (const Row row : {Row{15, 16, -4310}, Row{17, 16, -4310}, Row{0, 0, -4310}, Row{16, 1, -4303}, Row{16, 47, -4303}}) {
        const Bytes data(row.dataSize, 0x11), badKey(row.keySize, 0x42);
        const auto error = test::errorOf<CryptoError>([&] { Crypto::aes128Ecb(data, badKey, true); });
        ASSERT_TRUE(error) << "accepted key " << row.keySize << " data " << row.dataSize;
        EXPECT_EQ(std::pair(error->kind, error->status), std::pair(CryptoError::Kind::aes, row.status)) << row.keySize;
    }
    // Digests, random bytes and strict base64.
    EXPECT_EQ(Crypto::base64Encode(Crypto::sha256({bytesOf("ab"), bytesOf(""), bytesOf("c")})),
              "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(Crypto::base64Encode(Crypto::sha256({})), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(Crypto::randomBytes(32).size(), 32u);
    EXPECT_NE(Crypto::randomBytes(32), Crypto::randomBytes(32));
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(Crypto::base64Decode(Crypto::base64Encode(data)), data) << n;
        data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
    EXPECT_EQ(Crypto::base64Encode(bytesOf("\xfb\xff")), "+/8=");
    EXPECT_EQ(Crypto::base64Encode(bytesOf("ABCD")), "QUJDRA==");
    EXPECT_EQ(Crypto::base64Decode("QUI="), bytesOf("AB"));
    for (const char* bad : {"A", "ABC", "AB=", "A===", "====", "AB=C", "=ABC", "AB C", "AB\nCD", "ABCD ", "AB-_",
                            "AA==AA==", "QUJD\r\n"})
        EXPECT_FALSE(Crypto::base64Decode(bad).has_value()) << '"' << bad << '"';
}

} // namespace
} // namespace corvane::platform
