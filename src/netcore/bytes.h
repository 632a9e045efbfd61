// Byte buffers and the small views through which every wire format is read and written.
// Reads are bounds-checked: a read outside the span yields 0 and a sub-view outside it is
// empty, so a parser can never touch memory beyond a frame even when a length test is
// missing. Parsers still test lengths explicitly; the checks here are the safety net.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace veskar::netcore {

using byteVector = std::vector<std::uint8_t>;

// A read-only window over bytes owned by someone else.
class byteView {
  public:
    constexpr byteView() = default;
    constexpr byteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    byteView(const byteVector& bytes) : bytes_(bytes.data(), bytes.size()) {}

    constexpr std::size_t size() const { return bytes_.size(); }
    constexpr bool empty() const { return bytes_.empty(); }
    constexpr std::span<const std::uint8_t> span() const { return bytes_; }
    constexpr bool has(std::size_t offset, std::size_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    constexpr std::uint8_t u8(std::size_t offset) const {
        return has(offset, 1) ? bytes_[offset] : 0;
    }
    constexpr std::uint16_t u16(std::size_t offset) const {
        if (!has(offset, 2)) {
            return 0;
        }
        return static_cast<std::uint16_t>((bytes_[offset] << 8) | bytes_[offset + 1]);
    }
    constexpr std::uint32_t u32(std::size_t offset) const {
        if (!has(offset, 4)) {
            return 0;
        }
        return (std::uint32_t{bytes_[offset]} << 24) | (std::uint32_t{bytes_[offset + 1]} << 16) |
               (std::uint32_t{bytes_[offset + 2]} << 8) | std::uint32_t{bytes_[offset + 3]};
    }
    // Bytes [offset, offset + length); empty when that range is not inside the view.
    constexpr byteView sub(std::size_t offset, std::size_t length) const {
        return has(offset, length) ? byteView(bytes_.subspan(offset, length)) : byteView();
    }
    // Bytes from offset to the end; empty when offset is past the end.
    constexpr byteView from(std::size_t offset) const {
        return offset <= bytes_.size() ? byteView(bytes_.subspan(offset)) : byteView();
    }
    // A fixed-size copy of bytes [offset, offset + N); zeros where out of range.
    template <std::size_t N>
    constexpr std::array<std::uint8_t, N> array(std::size_t offset) const {
        std::array<std::uint8_t, N> out{};
        if (has(offset, N)) {
            for (std::size_t i = 0; i < N; ++i) {
                out[i] = bytes_[offset + i];
            }
        }
        return out;
    }
    byteVector copy() const { return byteVector(bytes_.begin(), bytes_.end()); }

  private:
    std::span<const std::uint8_t> bytes_;
};

// Writes big-endian fields into a buffer that the builder has sized exactly beforehand.
// Writes outside the buffer are ignored (and would be a builder bug caught by the tests).
class byteWriter {
  public:
    explicit byteWriter(std::span<std::uint8_t> out) : out_(out) {}

    void u8(std::size_t offset, std::uint8_t value) {
        if (fits(offset, 1)) {
            out_[offset] = value;
        }
    }
    void u16(std::size_t offset, std::uint16_t value) {
        if (fits(offset, 2)) {
            out_[offset] = static_cast<std::uint8_t>(value >> 8);
            out_[offset + 1] = static_cast<std::uint8_t>(value);
        }
    }
    void u32(std::size_t offset, std::uint32_t value) {
        if (fits(offset, 4)) {
            out_[offset] = static_cast<std::uint8_t>(value >> 24);
            out_[offset + 1] = static_cast<std::uint8_t>(value >> 16);
            out_[offset + 2] = static_cast<std::uint8_t>(value >> 8);
            out_[offset + 3] = static_cast<std::uint8_t>(value);
        }
    }
    void bytes(std::size_t offset, std::span<const std::uint8_t> value) {
        if (fits(offset, value.size()) && !value.empty()) {
            std::memcpy(out_.data() + offset, value.data(), value.size());
        }
    }
    std::size_t size() const { return out_.size(); }

  private:
    bool fits(std::size_t offset, std::size_t length) const {
        return offset <= out_.size() && length <= out_.size() - offset;
    }
    std::span<std::uint8_t> out_;
};

// The Internet checksum (RFC 1071), the one routine behind every checksum the gateway
// computes. Sums are kept unfolded so that a pseudo-header and a segment can be added up
// piece by piece; an odd-length piece counts its last byte as the high byte of a word
// whose low byte is zero (pieces other than the last must therefore be of even length).
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksumFinish(std::uint32_t sum);
inline std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
    return checksumFinish(checksumAdd(0, bytes));
}

}  // namespace veskar::netcore
