// Keys an attacker would choose to pile into one bucket of a keyed collection,
// and ordinary keys of the same shape, for the tests and the benchmarks.
//
// Names: the name hash starts from FNV-1a, which keeps no state but its 32-bit
// value. A pair of blocks that take one value to the same value (found by a
// birthday search) can therefore be followed by any other such pair: `blocks`
// pairs give 2^blocks names "<prefix><block>...<block>" with one hash.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr char kKeyAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr int kKeyBlockSize = 4;

inline std::uint32_t fnv1aStep(std::uint32_t h, std::string_view bytes) noexcept {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

inline std::string keyBlock(std::uint64_t i) {
    constexpr std::uint64_t n = sizeof kKeyAlphabet - 1;
    std::string b(kKeyBlockSize, '0');
    for (auto& c : b) {
        c = kKeyAlphabet[i % n];
        i /= n;
    }
    return b;
}

inline std::uint64_t splitMix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The first `count` (at most 2^blocks) names of one FNV-1a value: name i takes,
// at step j, the first or the second block of pair j as bit j of i says. The
// blocks are drawn at random: counted blocks differ in too few bits to collide
// early.
inline std::vector<std::string> collidingNames(std::uint32_t count, int blocks,
                                               std::string const& prefix = "sw-") {
    std::uint32_t h = fnv1aStep(2166136261u, prefix);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int step = 0; step < blocks; ++step) {
        std::unordered_map<std::uint32_t, std::uint64_t> seen;
        for (std::uint64_t i = 0;; ++i) {
            std::uint64_t const draw = splitMix64(i);
            std::uint32_t const next = fnv1aStep(h, keyBlock(draw));
            auto [at, fresh] = seen.emplace(next, draw);
            if (!fresh && keyBlock(at->second) != keyBlock(draw)) {
                pairs.emplace_back(keyBlock(at->second), keyBlock(draw));
                h = next;
                break;
            }
        }
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string n = prefix;
        for (int step = 0; step < blocks; ++step) {
            auto const& pair = pairs[static_cast<std::size_t>(step)];
            n += (i >> step) & 1 ? pair.second : pair.first;
        }
        names.push_back(std::move(n));
    }
    return names;
}

// Numbers hashed to their value share a bucket when they share their low bits
// (the bucket is chosen by the top bits of the reversed value): `count`
// multiples of 65 536, or of 32 768 when there are more than fit in 32 bits.
inline std::vector<std::uint32_t> collidingNumbers(std::uint32_t count) {
    std::uint32_t const step = count <= 65536 ? 65536u : 32768u;
    std::vector<std::uint32_t> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(i * step);
    return out;
}

// Names of the same shape with random blocks.
inline std::vector<std::string> ordinaryNames(std::uint32_t count, int blocks,
                                              std::string const& prefix = "sw-",
                                              std::uint64_t seed = 777) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string n = prefix;
        for (int step = 0; step < blocks; ++step)
            n += keyBlock(rng());
        names.push_back(std::move(n));
    }
    return names;
}

}  // namespace testing_support
