/*
 * Decrypts a whole HLS segment in one go and builds the default IV from a media sequence number.
 */
#include "core/hls/decrypt.hpp"

namespace quillmar::core::hls {

std::expected<Bytes, DownloadError> decrypt_hls_segment(const AesKey& key, const AesIv& iv,
                                                        Bytes data) {
    Aes128CbcDecryptor decryptor(key, iv);
    // update() leaves all but the last block in data; finish() strips the padding and appends it.
    if (!decryptor.update(data) || !decryptor.finish(data))
        return std::unexpected(DownloadError::hls(kDecryptFailed));
    return data;
}

AesIv sequence_iv(std::uint64_t sequence) {
    AesIv iv{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Big-endian in the last 8 bytes, the first 8 zero: sequence 0x0102 sets iv[14] 0x01 and
        // iv[15] 0x02.
        iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    }
    return iv;
}

}  // namespace quillmar::core::hls
