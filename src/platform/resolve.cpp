// Name lookups with a deadline. The system's lookup cannot be cancelled, so it runs on a
// small thread of its own; the caller waits until the deadline and then gives up, leaving
// the thread to finish into state that it shares with nobody else. A resolver that hangs
// would pile such threads up, so their number is bounded: beyond the bound a lookup fails
// at once, as it would if its thread could not be started. Besides, the hosts file, read
// here without the resolver and kept in memory, for the names it holds.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "platform/files.h"
#include "platform/lookup.h"
#include "platform/platform.h"

namespace veskar::platform {
namespace {

// Lookups whose thread is still running, answered or not.
constexpr int maxLookupsInFlight = 256;
std::atomic<int> lookupsInFlight{0};

// The resolver stack (NSS, DNS client) needs more room than the gateway's own threads.
constexpr std::size_t lookupStackBytes = 512 * 1024;

// The state of one lookup, shared by the waiting caller and the lookup thread; whoever
// finishes last frees it.
struct lookupState {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    result<std::vector<std::vector<std::uint8_t>>> answer = fail(errorKind::failed, "no result");
};

// A hosts file larger than this is not read: the real ones are a few kilobytes.
constexpr std::size_t maxHostsFileBytes = 1024 * 1024;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A dotted-decimal IPv4 address, four numbers of 0 to 255 and nothing else; the hosts
// file's other address forms (IPv6) give none.
std::optional<std::array<std::uint8_t, 4>> dottedIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t digits = 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        } else if (c == '.' && digits != 0 && part < 3) {
            if (value > 255) {
                return std::nullopt;
            }
            out[part++] = static_cast<std::uint8_t>(value);
            digits = 0;
            value = 0;
        } else {
            return std::nullopt;
        }
    }
    if (part != 3 || digits == 0 || value > 255) {
        return std::nullopt;
    }
    out[3] = static_cast<std::uint8_t>(value);
    return out;
}

}  // namespace

namespace detail {

std::size_t caselessHash::operator()(std::string_view name) const {
    // FNV-1a over the lower-cased bytes.
    std::size_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 1099511628211ULL;
    }
    return hash;
}

bool caselessEqual::operator()(std::string_view a, std::string_view b) const {
    return sameName(a, b);
}

hostsTable parseHosts(std::string_view file) {
    hostsTable table;
    while (!file.empty()) {
        const std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        file = end == std::string_view::npos ? std::string_view{} : file.substr(end + 1);
        line = line.substr(0, line.find('#'));
        // Fields: the address, then the host's names and aliases. A name given twice on one
        // line counts once.
        std::optional<std::array<std::uint8_t, 4>> address;
        std::vector<std::string_view> named;
        bool first = true;
        while (!line.empty()) {
            const std::size_t start = line.find_first_not_of(" \t\r\f\v");
            if (start == std::string_view::npos) {
                break;
            }
            line = line.substr(start);
            const std::size_t stop = std::min(line.find_first_of(" \t\r\f\v"), line.size());
            const std::string_view field = line.substr(0, stop);
            line = line.substr(stop);
            if (first) {
                address = dottedIPv4(field);
                first = false;
                if (!address) {
                    break;
                }
            } else if (std::ranges::none_of(
                           named, [&](std::string_view n) { return sameName(n, field); })) {
                named.push_back(field);
                table[std::string(field)].emplace_back(address->begin(), address->end());
            }
        }
    }
    return table;
}

addressList hostsEntriesIPv4(std::string_view file, std::string_view name) {
    const hostsTable table = parseHosts(file);
    const auto found = table.find(name);
    return found == table.end() ? addressList{} : found->second;
}

hostsFileCache::hostsFileCache(std::string path, duration recheck)
    : path_(std::move(path)), recheck_(recheck) {}

std::optional<addressList> hostsFileCache::lookup(std::string_view name, timePoint now) {
    if (name.empty()) {
        return std::nullopt;
    }
    const std::shared_ptr<const hostsTable> table = current(now);
    const auto found = table->find(name);
    if (found == table->end()) {
        return std::nullopt;
    }
    return found->second;
}

std::shared_ptr<const hostsTable> hostsFileCache::current(timePoint now) {
    std::shared_ptr<const hostsTable> table;
    std::optional<fileStatus> read;
    {
        std::lock_guard lock(mu_);
        if (!table_) {
            table_ = std::make_shared<const hostsTable>();
        }
        table = table_;
        if (checked_ && now - *checked_ < recheck_) {
            return table;
        }
        // Whoever looks first takes the check; look-ups meanwhile use what was read.
        checked_ = now;
        read = read_;
    }
    const auto status = statusOf(path_);
    if (!status && !read) {
        return table;  // still no file
    }
    if (status && read && *status == *read) {
        return table;
    }
    hostsTable fresh;
    std::optional<fileStatus> freshStatus;
    if (status) {
        // There but not readable for now (no descriptor left, say): what was read stays and the
        // next check tries again, rather than every name of the file going missing meanwhile.
        auto file = openForReading(path_);
        if (!file) {
            return table;
        }
        freshStatus = (*file)->status();
        if (freshStatus->type == fileType::regular && freshStatus->size <= maxHostsFileBytes) {
            std::string text;
            std::array<std::uint8_t, 4096> piece{};
            bool whole = false;
            for (;;) {
                auto got = (*file)->read(piece);
                if (!got || text.size() + *got > maxHostsFileBytes) {
                    break;
                }
                if (*got == 0) {
                    whole = true;
                    break;
                }
                text.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
            }
            if (!whole) {
                return table;  // cut short: as unreadable
            }
            fresh = parseHosts(text);
        }
    }
    table = std::make_shared<const hostsTable>(std::move(fresh));
    std::lock_guard lock(mu_);
    table_ = table;
    read_ = freshStatus;
    return table;
}

}  // namespace detail

std::optional<std::vector<std::vector<std::uint8_t>>> hostsFileIPv4(const std::string& name) {
    // Looked at again once a second at most: an edit of the file shows within a second, and
    // a flood of queries costs one stat a second. Never destroyed: a query may still come
    // from a background thread while the program exits.
    static detail::hostsFileCache* const cache =
        new detail::hostsFileCache(detail::hostsFilePath(), std::chrono::seconds(1));
    return cache->lookup(name, now());
}

result<std::vector<std::vector<std::uint8_t>>> resolveIPv4(const std::string& name,
                                                           timePoint deadline, lookupHold hold) {
    // The system's lookup takes a C string: a name with a zero byte in it would be cut
    // short and answered for a name that nobody asked about.
    if (name.find('\0') != std::string::npos) {
        return fail(errorKind::failed, "lookup: name contains a zero byte");
    }
    if (lookupsInFlight.fetch_add(1) >= maxLookupsInFlight) {
        lookupsInFlight.fetch_sub(1);
        return fail(errorKind::exhausted, "lookup " + name + ": too many lookups in progress");
    }
    auto state = std::make_shared<lookupState>();
    error started = startThread(
        [state, name, hold = std::move(hold)] {
            auto answer = detail::blockingLookupIPv4(name);
            {
                std::lock_guard lock(state->mu);
                state->answer = std::move(answer);
                state->finished = true;
                state->done.notify_all();
            }
            lookupsInFlight.fetch_sub(1);
        },
        lookupStackBytes);
    if (started) {
        lookupsInFlight.fetch_sub(1);
        return fail(errorKind::exhausted, started.text());
    }
    std::unique_lock lock(state->mu);
    if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
        return fail(errorKind::timeout, "lookup " + name + ": i/o timeout");
    }
    return std::move(state->answer);
}

}  // namespace veskar::platform
