#include "core/hls/aes128.hpp"

#include "base/ascii.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

std::optional<std::vector<std::uint8_t>> decrypt(std::vector<std::uint8_t> data) {
    const auto length = aes128_cbc_decrypt_in_place(kKey, kIv, data);
    if (!length)
        return std::nullopt;
    data.resize(*length);
    return data;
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

}  // namespace
}  // namespace quillmar::core::hls
