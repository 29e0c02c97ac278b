#pragma once
// Decryption of AES-128 segments, and the IV a segment uses when its key names none.
#include <cstdint>
#include <expected>
#include <vector>

#include "core/errors/download_error.hpp"
#include "core/hls/aes128.hpp"

namespace quillmar::core::hls {

// Bodies as the HTTP client hands them over.
using Bytes = std::vector<char>;

inline constexpr const char* kDecryptFailed = "could not decrypt a segment (wrong key?)";

// The plain bytes of a whole AES-128-CBC segment with PKCS#7 padding; works in place on `data`.
// Any failure (empty, not whole blocks, bad padding) is the `Hls` error kDecryptFailed.
std::expected<Bytes, DownloadError> decrypt_hls_segment(const AesKey& key, const AesIv& iv,
                                                        Bytes data);

// Eight zero bytes followed by `sequence` as a big-endian 64-bit number.
AesIv sequence_iv(std::uint64_t sequence);

}  // namespace quillmar::core::hls
