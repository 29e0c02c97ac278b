#pragma once
// AES-128-CBC decryption with PKCS#7 padding, the only cipher HLS streams use here.
// The one place where OpenSSL is called for HLS.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct evp_cipher_ctx_st;

namespace quillmar::core::hls {

using AesKey = std::array<std::uint8_t, 16>;
using AesIv = std::array<std::uint8_t, 16>;

// Decrypts a segment as its cipher text arrives, in pieces of any length: the CBC chain runs
// across the pieces, and the last block is held back until the end shows that it is the one
// carrying the padding. One task at a time.
class Aes128CbcDecryptor {
  public:
    Aes128CbcDecryptor(const AesKey& key, const AesIv& iv);
    ~Aes128CbcDecryptor();
    Aes128CbcDecryptor(const Aes128CbcDecryptor&) = delete;
    Aes128CbcDecryptor& operator=(const Aes128CbcDecryptor&) = delete;

    // Replaces `data`, the next cipher bytes, with the plain bytes that are final now (in place;
    // the length changes by less than two blocks). False when the cipher fails.
    bool update(std::vector<char>& data);
    // Appends the plain bytes still held back, without the padding, to `out`. False when the
    // cipher text was empty or not whole blocks, or the padding is wrong.
    bool finish(std::vector<char>& out);
    // Starts over with the same key and IV (a new attempt at the same segment).
    void reset();
    // The IV that decrypts the cipher text from the first block whose plain text update() has
    // not handed out yet: the cipher block before it, or the starting IV. A request for the
    // rest of the body from there goes on with it.
    const AesIv& resume_iv() const { return has_held_ ? held_chain_ : iv_; }

  private:
    bool decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length);

    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
    AesKey key_;
    AesIv iv_;
    bool ok_ = true;
    // Cipher bytes of a block not yet complete.
    std::array<std::uint8_t, 16> carry_{};
    std::size_t carry_length_ = 0;
    // The last block decrypted, which may end with the padding.
    std::array<std::uint8_t, 16> held_{};
    bool has_held_ = false;
    // The cipher block before the held one, and the last cipher block decrypted.
    AesIv held_chain_{};
    AesIv chain_{};
};

}  // namespace quillmar::core::hls
