#pragma once
// Message digests (MD5, SHA-1, SHA-256) over OpenSSL's EVP interface: the one place where the
// engine calls OpenSSL for hashing.
//
// A Digest belongs to one thread at a time.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "engine/api/records.hpp"

namespace quillmar::engine {

using ChecksumKind = api::ChecksumKind;

class Digest {
  public:
    explicit Digest(ChecksumKind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False once OpenSSL refused a step (it never does for these digests unless the library
    // itself is broken); finish_hex() then returns an empty text.
    bool ok() const { return ok_; }

    void update(std::span<const std::byte> data);
    // The digest as lower-case hexadecimal text (32, 40 or 64 characters). Ends the digest.
    std::string finish_hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool ok_ = false;
};

}  // namespace quillmar::engine
