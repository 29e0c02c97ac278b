/*
 * Computes an MD5, SHA-1 or SHA-256 digest through OpenSSL's EVP interface and returns it as
 * lowercase-or-uppercase hex per base::to_hex. The constructor picks the algorithm and starts the
 * context, update feeds bytes, finish_hex ends it. Any failing step clears ok_, after which
 * updates are skipped and finish_hex returns an empty string.
 */
#include "engine/files/digest.hpp"

#include "base/ascii.hpp"

#include <openssl/evp.h>

#include <array>
#include <span>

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
    // Reached only for a value outside the listed cases; such a kind falls back to SHA-256.
    return EVP_sha256();
}

}  // namespace

Digest::Digest(ChecksumKind kind) : context_(std::make_unique<Context>()) {
    // A null context from a failed allocation also leaves ok_ false, so later calls never touch
    // it.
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
    // Sized for the largest digest; length reports the bytes used, e.g. 32 for SHA-256, giving 64
    // hex characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1) {
        ok_ = false;
        return {};
    }
    return base::to_hex(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace quillmar::engine
