#include "core/hls/aes128.hpp"

#include "base/ascii.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace quillmar::core::hls {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    return base::from_hex(hex).value();
}

template <class Array>
Array array_from_hex(std::string_view hex) {
    Array out{};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

const auto kKey = array_from_hex<AesKey>("2b7e151628aed2a6abf7158809cf4f3c");
const auto kIv = array_from_hex<AesIv>("000102030405060708090a0b0c0d0e0f");

// Raw CBC encryption without padding, to build blocks whose padding is right or wrong.
std::vector<std::uint8_t> encrypt_raw(std::vector<std::uint8_t> plain) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<std::uint8_t> out(plain.size());
    int written = 0;
    EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

// The cipher text handed over in pieces of the given lengths (the rest as the last piece).
std::optional<std::vector<std::uint8_t>> decrypt_in_pieces(const std::vector<std::uint8_t>& data,
                                                           const std::vector<std::size_t>& cuts) {
    Aes128CbcDecryptor decryptor(kKey, kIv);
    std::vector<char> plain;
    std::size_t at = 0;
    auto feed = [&](std::size_t length) {
        std::vector<char> piece(data.begin() + at, data.begin() + at + length);
        at += length;
        if (!decryptor.update(piece))
            return false;
        plain.insert(plain.end(), piece.begin(), piece.end());
        return true;
    };
    for (const std::size_t cut : cuts) {
        if (!feed(std::min(cut, data.size() - at)))
            return std::nullopt;
    }
    if (!feed(data.size() - at) || !decryptor.finish(plain))
        return std::nullopt;
    return std::vector<std::uint8_t>(plain.begin(), plain.end());
}

std::optional<std::vector<std::uint8_t>> decrypt(std::vector<std::uint8_t> data) {
    return decrypt_in_pieces(data, {});
}

TEST(HlsAes128, NistVectorWithPadding) {
    // SP 800-38A F.2.2 first block, followed by a full padding block.
    auto plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
    plain.insert(plain.end(), 16, 16);
    auto cipher = encrypt_raw(plain);
    EXPECT_EQ(std::vector<std::uint8_t>(cipher.begin(), cipher.begin() + 16),
              from_hex("7649abac8119b246cee98e9b12e9197d"));
    EXPECT_EQ(decrypt(cipher), from_hex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(HlsAes128, PaddingAndLengthRules) {
    EXPECT_EQ(decrypt(encrypt_raw(std::vector<std::uint8_t>(16, 16))), std::vector<std::uint8_t>{});
    std::vector<std::uint8_t> three(16, 'x');
    three[13] = three[14] = three[15] = 3;
    EXPECT_EQ(decrypt(encrypt_raw(three)), std::vector<std::uint8_t>(13, 'x'));

    EXPECT_FALSE(decrypt({}));
    EXPECT_FALSE(decrypt(std::vector<std::uint8_t>(17, 1)));
    std::vector<std::uint8_t> last_zero(16, 0);
    EXPECT_FALSE(decrypt(encrypt_raw(last_zero)));
    std::vector<std::uint8_t> last_17(16, 17);
    EXPECT_FALSE(decrypt(encrypt_raw(last_17)));
    std::vector<std::uint8_t> uneven(16, 'x');
    uneven[15] = 2;  // the byte before is not 2
    EXPECT_FALSE(decrypt(encrypt_raw(uneven)));
}

TEST(HlsAes128, PiecesOfAnyLengthDecryptAsTheWhole) {
    // The chain runs across the pieces and only the very last block loses its padding, however
    // the cipher text is cut: on block edges, inside blocks, into empty and one-byte pieces.
    std::mt19937 random(7);
    for (const std::size_t plain_length : {0U, 1U, 15U, 16U, 17U, 100U, 4096U, 70000U}) {
        std::vector<std::uint8_t> plain(plain_length);
        for (auto& b : plain) b = static_cast<std::uint8_t>(random());
        auto padded = plain;
        const auto pad = static_cast<std::uint8_t>(16 - plain_length % 16);
        padded.insert(padded.end(), pad, pad);
        const auto cipher = encrypt_raw(padded);
        const std::vector<std::vector<std::size_t>> cuttings = {
            {16, 16, 16}, {1, 15, 17, 0, 31}, {5, 5, 5, 5, 5, 5, 5}, {cipher.size() - 1}, {0}};
        for (const auto& cuts : cuttings) {
            EXPECT_EQ(decrypt_in_pieces(cipher, cuts), plain) << plain_length;
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts(random() % 12);
            for (auto& cut : cuts) cut = random() % 40;
            EXPECT_EQ(decrypt_in_pieces(cipher, cuts), plain) << plain_length;
        }
    }
    // A cipher text cut short of a whole block fails at the end, however it was cut.
    const auto cipher = encrypt_raw(std::vector<std::uint8_t>(32, 16));
    EXPECT_FALSE(decrypt_in_pieces({cipher.begin(), cipher.end() - 1}, {7, 9}));
}

TEST(HlsAes128, RestGoesOnFromWhatWasHandedOut) {
    // After any piece, a new decryptor with resume_iv() takes the cipher text from the end of
    // the plain text handed out so far and brings the rest, padding removed: a stop anywhere
    // keeps what was handed out.
    std::mt19937 random(11);
    std::vector<std::uint8_t> plain(1000);
    for (auto& b : plain) b = static_cast<std::uint8_t>(random());
    auto padded = plain;
    padded.insert(padded.end(), 8, 8);
    const auto cipher = encrypt_raw(padded);
    for (const std::size_t piece : {1U, 7U, 16U, 31U, 33U, 100U, 1008U}) {
        Aes128CbcDecryptor decryptor(kKey, kIv);
        std::size_t handed = 0;
        for (std::size_t at = 0; at < cipher.size(); at += piece) {
            const auto end = std::min(cipher.size(), at + piece);
            std::vector<char> next(cipher.begin() + at, cipher.begin() + end);
            ASSERT_TRUE(decryptor.update(next));
            handed += next.size();
            ASSERT_EQ(handed % 16, 0U);
            Aes128CbcDecryptor rest(kKey, decryptor.resume_iv());
            std::vector<char> tail(cipher.begin() + handed, cipher.end());
            ASSERT_TRUE(rest.update(tail));
            ASSERT_TRUE(rest.finish(tail)) << piece << " at " << end;
            EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.end()),
                      std::vector<std::uint8_t>(plain.begin() + handed, plain.end()))
                << piece << " at " << end;
        }
    }
}

TEST(HlsAes128, ResetStartsTheChainOver) {
    auto padded = from_hex("6bc1bee22e409f96e93d7e117393172a");
    padded.insert(padded.end(), 16, 16);
    const auto cipher = encrypt_raw(padded);
    Aes128CbcDecryptor decryptor(kKey, kIv);
    std::vector<char> abandoned(cipher.begin(), cipher.begin() + 20);
    ASSERT_TRUE(decryptor.update(abandoned));
    decryptor.reset();
    EXPECT_EQ(decryptor.resume_iv(), kIv);
    std::vector<char> again(cipher.begin(), cipher.end());
    ASSERT_TRUE(decryptor.update(again));
    ASSERT_TRUE(decryptor.finish(again));
    EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()),
              from_hex("6bc1bee22e409f96e93d7e117393172a"));
}

}  // namespace
}  // namespace quillmar::core::hls
