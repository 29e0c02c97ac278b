#include "core/hls/aes128.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quillmar::core::hls {

void Aes128CbcDecryptor::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
    EVP_CIPHER_CTX_free(context);
}

Aes128CbcDecryptor::Aes128CbcDecryptor(const AesKey& key, const AesIv& iv)
    : context_(EVP_CIPHER_CTX_new()), key_(key), iv_(iv) {
    reset();
}

Aes128CbcDecryptor::~Aes128CbcDecryptor() = default;

void Aes128CbcDecryptor::reset() {
    carry_length_ = 0;
    has_held_ = false;
    held_chain_ = chain_ = iv_;
    ok_ = context_ && EVP_DecryptInit_ex(context_.get(), EVP_aes_128_cbc(), nullptr, key_.data(),
                                         iv_.data()) == 1;
    // The padding is checked by finish(), so the cipher hands back every block as it is.
    if (ok_)
        EVP_CIPHER_CTX_set_padding(context_.get(), 0);
}

bool Aes128CbcDecryptor::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    // Whole blocks only, so the cipher keeps nothing back and may work in place.
    std::size_t done = 0;
    while (ok_ && done < length) {
        // EVP takes int lengths; large bodies go through in slices (CBC carries the chain).
        const std::size_t slice = std::min<std::size_t>(length - done, 1U << 30);
        int written = 0;
        ok_ = EVP_DecryptUpdate(context_.get(), out + done, &written, in + done,
                                static_cast<int>(slice)) == 1 &&
              static_cast<std::size_t>(written) == slice;
        done += slice;
    }
    return ok_;
}

bool Aes128CbcDecryptor::update(std::vector<char>& data) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
    const std::size_t length = data.size();
    if (!ok_)
        return false;
    if (length == 0)
        return true;
    if (carry_length_ + length < 16) {
        std::memcpy(carry_.data() + carry_length_, bytes, length);
        carry_length_ += length;
        data.clear();
        return true;
    }
    // The block the carried bytes complete, then the whole blocks after it, in place.
    std::array<std::uint8_t, 16> first{};
    const bool has_first = carry_length_ > 0;
    const std::size_t skip = has_first ? 16 - carry_length_ : 0;
    if (has_first) {
        std::memcpy(carry_.data() + carry_length_, bytes, skip);
        if (!decrypt(carry_.data(), first.data(), 16))
            return false;
    }
    const std::size_t whole = (length - skip) / 16 * 16;
    // The last two cipher blocks of this call, before they are decrypted in place: the one
    // before the block held back is where a later request can go on.
    const std::size_t blocks = (has_first ? 1 : 0) + whole / 16;
    const auto cipher_block = [&](std::size_t i) -> const std::uint8_t* {
        if (has_first)
            return i == 0 ? carry_.data() : bytes + skip + 16 * (i - 1);
        return bytes + skip + 16 * i;
    };
    if (blocks >= 2)
        std::memcpy(held_chain_.data(), cipher_block(blocks - 2), 16);
    else
        held_chain_ = chain_;
    std::memcpy(chain_.data(), cipher_block(blocks - 1), 16);
    if (whole > 0 && !decrypt(bytes + skip, bytes + skip, whole))
        return false;
    carry_length_ = length - skip - whole;
    std::memcpy(carry_.data(), bytes + skip + whole, carry_length_);

    // The plain text now runs: the block held back before, the carried one, the whole blocks.
    // All of it is final except its last block, which is held back in turn.
    std::array<std::uint8_t, 32> front{};
    std::size_t front_length = 0;
    if (has_held_) {
        std::memcpy(front.data(), held_.data(), 16);
        front_length = 16;
    }
    std::array<std::uint8_t, 16> last{};
    std::size_t body = 0;
    if (whole > 0) {
        if (has_first) {
            std::memcpy(front.data() + front_length, first.data(), 16);
            front_length += 16;
        }
        body = whole - 16;
        std::memcpy(last.data(), bytes + skip + body, 16);
    } else {
        last = first;
    }
    const std::size_t out_length = front_length + body;
    if (out_length > length) {
        data.resize(out_length);  // at most one block more, and only after an uneven piece
        bytes = reinterpret_cast<std::uint8_t*>(data.data());
    }
    std::memmove(bytes + front_length, bytes + skip, body);
    std::memcpy(bytes, front.data(), front_length);
    data.resize(out_length);
    held_ = last;
    has_held_ = true;
    return true;
}

bool Aes128CbcDecryptor::finish(std::vector<char>& out) {
    if (!ok_ || carry_length_ != 0 || !has_held_)
        return false;
    const std::uint8_t pad = held_[15];
    if (pad < 1 || pad > 16)
        return false;
    if (!std::all_of(held_.end() - pad, held_.end(), [pad](std::uint8_t b) { return b == pad; }))
        return false;
    out.insert(out.end(), held_.begin(), held_.end() - pad);
    return true;
}

}  // namespace quillmar::core::hls
