// The strict reader on its own: syntax faults and their positions, numbers, strings, enums,
// captured JSON values and the nesting limit.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared_types/json/strict_reader.hpp"

namespace demo {

namespace json = shared_types::json;

// Covers the main field types in one record. Member order matters to the tests only through the
// schema below, where the same order also serves input given as an array.
struct Item {
    std::string name;
    std::optional<std::int32_t> count;
    std::vector<double> values;
    nlohmann::json extra;
    bool enabled = true;
    friend bool operator==(const Item&, const Item&) = default;
};
// The json::tag<Item> parameter makes demo an associated namespace, so an unqualified json_schema
// call can find this overload by argument-dependent lookup.
inline auto json_schema(json::tag<Item>) {
    constexpr auto d = json::Presence::defaulted;
    // The fields marked d may be missing and then keep the member's initial value, such as true
    // for enabled. count lacks the mark, yet an object may omit it because it is optional.
    return json::record<Item>(
        "Item", json::field("name", &Item::name), json::field("count", &Item::count),
        json::field("values", &Item::values, d), json::field("extra", &Item::extra, d),
        json::field("enabled", &Item::enabled, d));
}

// Counterpart to Item for unknown keys: Item skips them, while this record refuses them.
struct Strict {
    std::string a;
};
inline auto json_schema(json::tag<Strict>) {
    return json::record<Strict>("Strict", json::field("a", &Strict::a)).deny_unknown_fields();
}

struct Manager {
    enum class Kind { npm, local, custom } kind = Kind::npm;
    std::string name;
    friend bool operator==(const Manager&, const Manager&) = default;
};
// A unit variant is written as a bare string or as an object with a null value, and maps to the
// ready-made Manager. The newtype variant needs an object, whose string becomes the name.
inline auto json_schema(json::tag<Manager>) {
    return json::external_enum<Manager>("PackageManager",
                                        json::unit("npm", Manager{Manager::Kind::npm, {}}),
                                        json::unit("local", Manager{Manager::Kind::local, {}}),
                                        json::newtype<std::string>(
                                            "custom", +[](std::string&& n) {
                                                return Manager{Manager::Kind::custom, std::move(n)};
                                            }));
}

}  // namespace demo

namespace shared_types::json {
namespace {

// Turns a read into one comparable string: accepted, or the fault's class followed by its message.
// The class prefix lets the tables check whether a fault counts as bad syntax or as bad data.
template <class T>
std::string refusal(std::string_view text) {
    auto r = read<T>(text);
    if (r)
        return "accepted";
    return std::string(r.error().is_syntax() ? "syntax: " : "data: ") + r.error().display();
}

TEST(StrictReader, SyntaxFaultsAndPositions) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", "syntax: EOF while parsing a value at line 1 column 0"},
        {"  \n ", "syntax: EOF while parsing a value at line 2 column 1"},
        {"{\"name\": \"a\"}\n\n  x", "syntax: trailing characters at line 3 column 3"},
        {"{\"name\": \"a\nb\"}",
         "syntax: name: control character (\\u0000-\\u001F) found while "
         "parsing a string at line 2 column 0"},
        {R"({"name": "\q"})", "syntax: name: invalid escape at line 1 column 12"},
        {R"({"name": "\ud800x"})",
         "syntax: name: unexpected end of hex escape at line 1 column 17"},
        {R"({"name": "\ud800\x"})",
         "syntax: name: unexpected end of hex escape at line 1 column 18"},
        {R"({"name": "\ud800)", "syntax: name: EOF while parsing a string at line 1 column 16"},
        {R"({"name": "\ud800\)", "syntax: name: EOF while parsing a string at line 1 column 17"},
        {R"({"name": "\udc00"})",
         "syntax: name: lone leading surrogate in hex escape at line 1 column 16"},
        {"{\"name\": \"\xff\"}", "syntax: name: invalid unicode code point at line 1 column 12"},
        {R"({"name": "a", "count": 01})", "syntax: count: invalid number at line 1 column 25"},
        {R"({"name": "a", "values": [1e400]})",
         "syntax: values[0]: number out of range at line 1 column 30"},
        {R"({"name": "a", "values": [1,]})", "syntax: values: trailing comma at line 1 column 28"},
        {R"({"name": "a",})", "syntax: trailing comma at line 1 column 14"},
        {R"({"name": "a", "x": [1,]})", "syntax: x: expected value at line 1 column 23"},
        {R"({"name": "a", "x": {"k": 1,}})", "syntax: x: key must be a string at line 1 column 28"},
        {R"({"name": nul})", "syntax: name: expected ident at line 1 column 13"},
        {R"({"name" "a"})", "syntax: name: expected `:` at line 1 column 9"},
        {R"({name: "a"})", "syntax: key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal<demo::Item>(c.text), c.expected);
    }
}

// 2147483648 is one above the i32 maximum. A number counts as floating point when it has an
// exponent, is -0 or exceeds 64 bits, so 1e2 is refused even though it equals 100. A null count
// still uses up the key, which makes the second one a duplicate. In the array form a sixth element
// is a syntax fault, and ["a"] is too short because count must be present there.
TEST(StrictReader, DataFaults) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"name": "a", "count": 2147483648})",
         "data: count: invalid value: integer `2147483648`, expected i32 at line 1 column 33"},
        {R"({"name": "a", "count": -0})",
         "data: count: invalid type: floating point `-0.0`, expected i32 at line 1 column 25"},
        {R"({"name": "a", "count": 1e2})",
         "data: count: invalid type: floating point `100.0`, expected i32 at line 1 column 26"},
        {R"({"name": "a", "count": 99999999999999999999})",
         "data: count: invalid type: floating point `1e20`, expected i32 at line 1 column 43"},
        {R"({"name": "a", "values": ["1"]})",
         "data: values[0]: invalid type: string \"1\", expected f64 at line 1 column 28"},
        {R"({"name": "a\u00a0"} )", "accepted"},
        {R"({"name": true})",
         "data: name: invalid type: boolean `true`, expected a string at line 1 column 13"},
        {R"({"name": "a", "count": null, "count": 1})",
         "data: duplicate field `count` at line 1 column 36"},
        {R"(["a", null, [], null, false, 1])", "syntax: trailing characters at line 1 column 30"},
        {R"(["a"])",
         "data: invalid length 1, expected struct Item with 5 elements at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal<demo::Item>(c.text), c.expected);
    }
    // Column 14 is the closing quote of the key: the fault is raised before the value of b is
    // read.
    EXPECT_EQ(refusal<demo::Strict>(R"({"a": "x", "b": 1})"),
              "data: unknown field `b`, expected `a` at line 1 column 14");
    EXPECT_EQ(refusal<std::string>(R"("a\u00a0\n")"), "accepted");
    EXPECT_EQ(refusal<std::uint32_t>(R"("a b")"),
              "data: invalid type: string \"a b\", expected u32 at line 1 column 5");
}

TEST(StrictReader, ValuesAndEscapes) {
    auto r = read<demo::Item>(
        R"({"values": [1, -2, 0.5, 1.5e3], "name": "\u4e2d\ud83d\ude00\/\t", "extra": {"k": [1, {"z": null}], "k": 2}, "count": -7})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, "\xe4\xb8\xad\xf0\x9f\x98\x80/\t");
    EXPECT_EQ(r->values, (std::vector<double>{1, -2, 0.5, 1500}));
    // Within a captured JSON value a repeated key is allowed and the last one wins, unlike a
    // repeated record field.
    EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"k": 2})"));
    EXPECT_EQ(r->count, -7);
    EXPECT_TRUE(r->enabled);

    // The same schema also reads from an already parsed value.
    auto from_json = read_from_json<demo::Item>(nlohmann::json{{"name", "n"}, {"enabled", false}});
    ASSERT_TRUE(from_json);
    EXPECT_FALSE(from_json->enabled);
}

TEST(StrictReader, NestingLimitCountsReadValuesOnly) {
    const auto nested = [](int depth) {
        return R"({"name": "a", "extra": )" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // The outer object takes one level, so 126 arrays make 127 and pass, while 127 arrays make 128
    // and fail.
    EXPECT_EQ(refusal<demo::Item>(nested(126)), "accepted");
    std::string path = "extra";
    // The bracket that fails lies inside 126 arrays, hence 126 index steps in the path. The first
    // bracket is at column 24, so the 127th is at 24 + 126 = 150.
    for (int i = 0; i < 126; ++i)
        path += "[0]";
    EXPECT_EQ(refusal<demo::Item>(nested(127)),
              "syntax: " + path + ": recursion limit exceeded at line 1 column 150");
    // Unknown keys are skipped without a limit.
    EXPECT_EQ(refusal<demo::Item>(R"({"name": "a", "skip": )" + std::string(5000, '[') +
                                  std::string(5000, ']') + "}"),
              "accepted");
}

// Mixes the three spellings in one list: a bare string, an object with null and an object with a
// payload.
TEST(StrictReader, ExternallyTaggedEnum) {
    auto ok = read<std::vector<demo::Manager>>(R"(["npm", {"local": null}, {"custom": "yarn"}])");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->at(1).kind, demo::Manager::Kind::local);
    EXPECT_EQ(ok->at(2).name, "yarn");
    // A bare name can't supply the string that custom needs. This message carries no position.
    EXPECT_EQ(refusal<demo::Manager>(R"("custom")"),
              "data: custom: invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(refusal<std::vector<demo::Manager>>(R"(["pnpm"])"),
              "data: [0]: unknown variant `pnpm`, expected one of `npm`, `local`, `custom` at line "
              "1 column 7");
    EXPECT_EQ(refusal<demo::Manager>(R"({"custom": 5})"),
              "data: custom: invalid type: integer `5`, expected a string at line 1 column 12");
    // Column 8 is the space before the brace, since the map is recognised before its first byte is
    // taken.
    EXPECT_EQ(refusal<demo::Manager>(R"({"npm": {}})"),
              "data: npm: invalid type: map, expected unit at line 1 column 8");
    // A number can't name a variant at all, so it is reported as a syntax fault even though 7 is
    // valid JSON.
    EXPECT_EQ(refusal<demo::Manager>("7"), "syntax: expected value at line 1 column 1");
}

}  // namespace
}  // namespace shared_types::json
