#pragma once
// AES-128-CBC decryption with PKCS#7 padding, the only cipher HLS streams use here.
// The one place where OpenSSL is called for HLS.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quillmar::core::hls {

using AesKey = std::array<std::uint8_t, 16>;
using AesIv = std::array<std::uint8_t, 16>;

// Decrypts `data` in place and returns the length of the plain text once the padding is
// removed. Nothing when the length is 0 or not a multiple of 16, or the padding is wrong; the
// contents of `data` are then unspecified.
std::optional<std::size_t> aes128_cbc_decrypt_in_place(const AesKey& key, const AesIv& iv,
                                                       std::span<std::uint8_t> data);

}  // namespace quillmar::core::hls
