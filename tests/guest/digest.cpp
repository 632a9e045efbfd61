// SHA-256 through the platform's crypto library. Each side fills in sha256Digest::state and
// the three operations on it; everything below the #endif is shared.
#include "guest/digest.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace veskar::testguest {

#if defined(_WIN32)

struct sha256Digest::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

sha256Digest::sha256Digest() : state_(std::make_unique<state>()) {
    if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
        std::abort();  // a test helper without its hash cannot give a meaningful answer
    }
}

sha256Digest::~sha256Digest() {
    if (state_->hash != nullptr) {
        BCryptDestroyHash(state_->hash);
    }
    if (state_->algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    }
}

void sha256Digest::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a ULONG length: feed very large spans in pieces.
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t done = 0; done < bytes.size(); done += piece) {
        auto part = bytes.subspan(done, std::min(piece, bytes.size() - done));
        BCryptHashData(state_->hash, const_cast<PUCHAR>(part.data()),
                       static_cast<ULONG>(part.size()), 0);
    }
}

sha256Value sha256Digest::finish() {
    sha256Value out{};
    BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    return out;
}

#else

struct sha256Digest::state {
    EVP_MD_CTX* context = nullptr;
};

sha256Digest::sha256Digest() : state_(std::make_unique<state>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        std::abort();  // a test helper without its hash cannot give a meaningful answer
    }
}

sha256Digest::~sha256Digest() {
    EVP_MD_CTX_free(state_->context);
}

void sha256Digest::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

sha256Value sha256Digest::finish() {
    sha256Value out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, out.data(), &length);
    return out;
}

#endif

sha256Value sha256(std::span<const std::uint8_t> bytes) {
    sha256Digest digest;
    digest.update(bytes);
    return digest.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace veskar::testguest
