// SHA-256 for tests that check bulk transfers end to end. The library behind it is the
// platform's own: OpenSSL's libcrypto on POSIX, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace veskar::testguest {

using sha256Value = std::array<std::uint8_t, 32>;

class sha256Digest {
  public:
    sha256Digest();
    ~sha256Digest();
    sha256Digest(const sha256Digest&) = delete;
    sha256Digest& operator=(const sha256Digest&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the object is spent afterwards.
    sha256Value finish();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

sha256Value sha256(std::span<const std::uint8_t> bytes);
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace veskar::testguest
