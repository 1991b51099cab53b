#pragma once
// Credentials placed across a cut, for the tests of every place that cuts outside text short
// before it is logged or answered: what is kept may show no part of the password.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::test {

// Distinctive, so that any piece of it that shows is found.
inline constexpr std::string_view kCutPassword = "Pw7Qz4Xk9Lm2Vb8Rt5Hs3Jd6";

struct CutCase {
    std::string label;  // the form and how many of its bytes come before the cut
    std::string text;
};

// Each form that holds kCutPassword (a credentialed URL, a secret-looking pair, a JSON member)
// placed after `cut - k` bytes of padding for every k from 1 to the form's length: the cut after
// `cut` bytes falls in the scheme, the user, the name, the password, at the '@', and so on.
inline std::vector<CutCase> credentials_across(std::size_t cut) {
    const std::string pw(kCutPassword);
    const std::string forms[] = {
        "https://bob:" + pw + "@h.test/x",
        "api_token=" + pw + "&next=1",
        "{\"password\": \"" + pw + "\"}",
    };
    std::vector<CutCase> out;
    for (const auto& form : forms) {
        for (std::size_t k = 1; k < form.size() && k < cut; ++k) {
            // White space before the form, so it starts a word however much padding there is.
            out.push_back({form.substr(0, k) + "|" + form.substr(k),
                           std::string(cut - k - 1, 'x') + ' ' + form + " tail"});
        }
    }
    return out;
}

// True when `text` holds a piece of `secret` of `min` bytes or more.
inline bool shows_part_of(std::string_view text, std::string_view secret, std::size_t min = 4) {
    for (std::size_t i = 0; i + min <= secret.size(); ++i) {
        if (text.find(secret.substr(i, min)) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace base::test
