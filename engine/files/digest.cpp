#include "engine/files/digest.hpp"

#include <openssl/evp.h>

#include <array>

namespace quillmar::engine {

struct Digest::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

namespace {

const EVP_MD* algorithm(ChecksumKind kind) {
    switch (kind) {
        case ChecksumKind::md5:
            return EVP_md5();
        case ChecksumKind::sha1:
            return EVP_sha1();
        case ChecksumKind::sha256:
            return EVP_sha256();
    }
    return EVP_sha256();
}

}  // namespace

Digest::Digest(ChecksumKind kind) : context_(std::make_unique<Context>()) {
    ok_ = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), algorithm(kind), nullptr) == 1;
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const std::byte> data) {
    if (ok_) {
        ok_ = EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) == 1;
    }
}

std::string Digest::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1) {
        ok_ = false;
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace quillmar::engine
