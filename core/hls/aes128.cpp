#include "core/hls/aes128.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quillmar::core::hls {
namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<std::size_t> aes128_cbc_decrypt_in_place(const AesKey& key, const AesIv& iv,
                                                       std::span<std::uint8_t> data) {
    if (data.empty() || data.size() % 16 != 0)
        return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    // The padding is checked below, so the cipher hands back every block as it is.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);

    std::size_t done = 0;
    while (done < data.size()) {
        // EVP takes int lengths; large bodies go through in slices (CBC carries the chain).
        const std::size_t slice = std::min<std::size_t>(data.size() - done, 1U << 30);
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), data.data() + done, &written, data.data() + done,
                              static_cast<int>(slice)) != 1 ||
            static_cast<std::size_t>(written) != slice) {
            return std::nullopt;
        }
        done += slice;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(context.get(), data.data() + done, &tail) != 1 || tail != 0) {
        return std::nullopt;
    }

    const std::uint8_t pad = data.back();
    if (pad < 1 || pad > 16)
        return std::nullopt;
    for (std::size_t i = data.size() - pad; i < data.size(); ++i) {
        if (data[i] != pad)
            return std::nullopt;
    }
    return data.size() - pad;
}

}  // namespace quillmar::core::hls
