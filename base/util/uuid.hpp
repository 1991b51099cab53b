#pragma once
// Random (version 4) UUIDs from the kernel's CSPRNG.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid new_v4();
    // Accepts the hyphenated (36) and simple (32) forms, either case.
    static Result<Uuid> parse(std::string_view text);

    std::string hyphenated() const;  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
    std::string simple() const;      // "67e5504410b1426f9247bb680e5fe0c8"

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fills `out` from getrandom(2); never returns weak bytes (aborts if the kernel refuses).
void fill_random(std::uint8_t* out, std::size_t len);

}  // namespace base
