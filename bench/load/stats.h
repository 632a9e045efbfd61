// Small statistics and process figures for the load tool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace veskar::bench {

// Samples in nanoseconds; percentiles by the nearest-rank method.
class samples {
  public:
    void add(double ns) { values_.push_back(ns); }
    std::size_t size() const { return values_.size(); }
    // Sorts the stored samples in place, so it cannot be const, and each call sorts again because
    // add or append may have put new values behind the sorted ones.
    double percentile(double p) {
        if (values_.empty()) {
            return 0;
        }
        std::sort(values_.begin(), values_.end());
        // With 10 samples, p = 95 gives ceil(9.5) = 10, the largest value; p = 50 gives rank 5.
        const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values_.size()));
        // Without the lower bound, p = 0 would give rank 0 and the index would wrap around.
        return values_[std::clamp<std::size_t>(rank, 1, values_.size()) - 1];
    }
    // For an even count this is the lower middle value, not an average: rank 2 of 4.
    double median() { return percentile(50); }
    double mean() const {
        double sum = 0;
        for (double v : values_) {
            sum += v;
        }
        return values_.empty() ? 0 : sum / values_.size();
    }
    void append(const samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }

  private:
    std::vector<double> values_;
};

// Resident memory and thread count of a process, from /proc/PID/status.
struct processFigures {
    std::uint64_t rssKiB = 0;
    std::uint64_t threads = 0;
};

// Returns nullopt when the status file cannot be opened; a field whose line is absent stays 0.
inline std::optional<processFigures> readProcessFigures(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) {
        return std::nullopt;
    }
    processFigures figures;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stoull skips the leading blanks and stops at the unit behind the number.
            figures.rssKiB = std::stoull(line.substr(6));
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::stoull(line.substr(8));
        }
    }
    return figures;
}

}  // namespace veskar::bench
