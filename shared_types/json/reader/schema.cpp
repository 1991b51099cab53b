// The non-template parts of reading by schema (schema.hpp).
#include "shared_types/json/reader/schema.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shared_types::json::detail {

// A refused read returns before the lambda runs, so out keeps its old text; on success the string
// is moved in, not copied.
Status read_string_value(Source& src, std::string& out) {
    return src.read_str("a string", [&](std::string&& s) -> Status {
        out = std::move(s);
        return {};
    });
}

std::string struct_phrase(std::string_view name) {
    return "struct " + std::string(name);
}

// Gives "struct X with 1 element" for n = 1 and the plural otherwise, so n = 0 reads "0 elements".
std::string struct_len_phrase(std::string_view name, std::size_t n) {
    return "struct " + std::string(name) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
}

std::string adjacent_phrase(std::string_view name) {
    return "adjacently tagged enum " + std::string(name);
}

// The position in names is the result: with names Text and Image, "Image" sets index to 1. An
// unknown name leaves index untouched.
Status read_variant_name(Source& src, EnumAccess& access,
                         const std::vector<std::string_view>& names, std::size_t& index) {
    return access.variant([&](std::string&& name) -> Status {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return {};
            }
        }
        return src.data_error(errors::unknown_variant(name, names));
    });
}

Status read_unit_enum(Source& src, const std::vector<std::string_view>& names, std::size_t& index) {
    return src.read_enum([&](EnumAccess& access) -> Status {
        // The name has to be read before the payload step, and a refused name must return without
        // asking for a payload.
        Status st = read_variant_name(src, access, names, index);
        if (!st)
            return st;
        return access.unit_variant();
    });
}

}  // namespace shared_types::json::detail
