/*
 * Helpers for the HLS integration tests. fixtures() returns the build-configured fixture folder
 * but throws when its "done" marker is absent, so a test fails with a message naming the fixture
 * target. test_client() builds an HTTP client and throws its error text on failure.
 * run_hls_download() runs one download to completion on the caller's runtime and pairs the outcome
 * with the last progress value. encrypt() produces AES-128-CBC ciphertext through OpenSSL.
 */
#include "hls_test_support.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/async/watch.hpp"
#include "core/hls/hls_download.hpp"

namespace quillmar::core::hls::test {

std::filesystem::path fixtures() {
    const std::filesystem::path folder = QUILLMAR_HLS_FIXTURES;
    if (!std::filesystem::exists(folder / "done")) {
        throw std::runtime_error("HLS fixtures missing: run the test core_hls_fixtures first");
    }
    return folder;
}

HttpClient test_client() {
    auto client = build_http_client(std::nullopt);
    if (!client)
        throw std::runtime_error(client.error().to_string());
    return *client;
}

Run run_hls_download(Runtime& runtime, RunArgs args) {
    // Seeded with a default DownloadProgress, so borrow() has a value even if the download never
    // publishes.
    auto [sender, receiver] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto outcome = runtime.block_on(hls_download(std::move(args.link), std::move(args.folder),
                                                 std::move(args.file_name), std::move(args.options),
                                                 test_client(), std::move(args.token),
                                                 std::move(sender), args.memory));
    // The sender was moved into the download, but the receiver stays here; borrowing after
    // block_on returns reads the final published value.
    return Run{std::move(outcome), receiver.borrow()};
}

std::string encrypt(const std::string& plain, const AesKey& key, const AesIv& iv) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 32 bytes of plain text
    // give 48 of cipher text.
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
    EVP_CIPHER_CTX_free(context);
    // Trims to what was written: 5 plain bytes give 0 from the update and 16 from the final call,
    // so 16 bytes.
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace quillmar::core::hls::test
