#include "agent_config/config/prompt_templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_config {
namespace {

TEST(RenderUserPrompt, ReplacesEveryPlaceholderAndNothingElse) {
    struct Case {
        std::string tmpl, user, expected;
    };
    const std::vector<Case> cases = {
        {"{user_prompt}", "hello", "hello"},
        {"A {user_prompt} B {user_prompt} C", "x", "A x B x C"},
        {"{User_Prompt} {USER_PROMPT}", "x", "{User_Prompt} {USER_PROMPT}"},
        {"", "ignored", ""},
        {"no placeholder", "ignored", "no placeholder"},
        // The user's own placeholder text is not rescanned.
        {"<{user_prompt}>", "say {user_prompt}", "<say {user_prompt}>"},
        {"{user_prompt}{user_prompt}", "ab", "abab"},
        {"{{user_prompt}}", "v", "{v}"},
        {"{user_prompt", "v", "{user_prompt"},
        {"前缀{user_prompt}后缀", "中文", "前缀中文后缀"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render_user_prompt(c.tmpl, c.user), c.expected) << c.tmpl;
    }
}

constexpr const char* kPreamble =
    "<DATA_SOURCES>\n"
    "以下是可供使用的数据源信息，包含了后端API接口、数据库连接等外部数据源。\n"
    "在开发前端应用时，你可以使用这些数据源来获取真实数据，例如查询比特币交易额、股票价格、天气信息"
    "等。\n"
    "请根据开发需求合理使用这些数据源，并确保前端应用能够正确调用相关接口。\n"
    "使用 Axios 客户端或 Fetch API 进行 API 调用,或者根据当前框架的接口调用方式,来使用。\n"
    "\n";

TEST(BuildDataSourcesBlock, WithoutEntriesHasOnlyFrame) {
    EXPECT_EQ(build_data_sources_block("P", {}),
              std::string("P\n\n") + kPreamble + "\n</DATA_SOURCES>");
}

TEST(BuildDataSourcesBlock, NumbersEveryEntryAndPrettyPrintsJsonOnly) {
    const std::vector<std::string> entries = {
        "plain words",
        "{\"b\": 1, \"a\": [true, null, {}, []], \"s\": \"q\\\"\\\\/\\u0001\\n中\"}",
        "  \"quoted\\ttext\"  ",
        "{\"a\":1} trailing",
        "",
        "line1\nline2",
        "[1.5, -3, 18446744073709551615, 1e400]",
    };
    std::string expected = std::string("Prompt text\n\n") + kPreamble;
    expected +=
        "数据源 1:\nplain words\n"
        "数据源 2:\n"
        "{\n"
        "  \"a\": [\n"
        "    true,\n"
        "    null,\n"
        "    {},\n"
        "    []\n"
        "  ],\n"
        "  \"b\": 1,\n"
        "  \"s\": \"q\\\"\\\\/\\u0001\\n中\"\n"
        "}\n"
        "数据源 3:\n\"quoted\\ttext\"\n"
        "数据源 4:\n{\"a\":1} trailing\n"
        "数据源 5:\n\n"
        "数据源 6:\nline1\nline2\n";
    // 1e400 does not fit a double: the entry is not JSON the writer can show, so it stays as is.
    expected += "数据源 7:\n[1.5, -3, 18446744073709551615, 1e400]\n";
    expected += "\n</DATA_SOURCES>";
    EXPECT_EQ(build_data_sources_block("Prompt text", entries), expected);
}

TEST(BuildDataSourcesBlock, NumbersAndLargeIntegersKeepTheirValue) {
    const std::string block =
        build_data_sources_block("", {"[0.1, -3, 18446744073709551615, -9223372036854775808]"});
    EXPECT_NE(block.find("[\n  0.1,\n  -3,\n  18446744073709551615,\n  -9223372036854775808\n]\n"),
              std::string::npos)
        << block;
}

TEST(BuildDataSourcesBlock, HostileNestingStaysText) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string block = build_data_sources_block("", {deep});
    EXPECT_NE(block.find("数据源 1:\n" + deep + "\n"), std::string::npos);
}

TEST(BuiltinSystemPrompt, HasItsSectionsInOrder) {
    const std::string_view text = builtin_system_prompt();
    const std::vector<std::string_view> tags = {
        "<SYSTEM_INSTRUCTIONS>\n",     "<ROLE_DEFINITION>\n",   "<CODE_FORMAT_RULES>\n",
        "<DEVELOPMENT_CONSTRAINTS>\n", "<MCP_TOOL_GUIDANCE>\n", "<THINKING_REQUIREMENTS>\n",
        "</SYSTEM_INSTRUCTIONS>"};
    std::size_t pos = 0;
    for (std::string_view tag : tags) {
        const std::size_t at = text.find(tag, pos);
        ASSERT_NE(at, std::string_view::npos) << tag;
        pos = at + tag.size();
    }
    EXPECT_TRUE(text.starts_with("<SYSTEM_INSTRUCTIONS>"));
    EXPECT_TRUE(text.ends_with("</SYSTEM_INSTRUCTIONS>"));
    EXPECT_NE(text.find("DEV-INJECT-START"), std::string_view::npos);
    EXPECT_NE(text.find("dev-monitor.js"), std::string_view::npos);
    EXPECT_EQ(text.find('{'), std::string_view::npos);  // no placeholders
}

}  // namespace
}  // namespace agent_config
