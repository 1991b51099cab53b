// Log forms of the chat request records: layout, and that secrets and control characters never
// reach a log line as they are.
#include <gtest/gtest.h>

#include <string>

#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/model/chat_body.hpp"
#include "shared_types/model/chat_request_log.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace shared_types {
namespace {

ComputerChatRequest parse(const std::string& body) {
    auto r = read_chat_body("application/json", body);
    EXPECT_TRUE(std::holds_alternative<ComputerChatRequest>(r))
        << std::get<json::BodyRefusal>(r).text;
    return std::get<ComputerChatRequest>(std::move(r));
}

TEST(SecretMask, ShowsEndsOnlyOfLongKeys) {
    struct Case {
        std::string key;
        std::string masked;
    };
    const Case cases[] = {
        {"", "***"},
        {"12345678", "***"},
        {"123456789", "***"},  // used to show all but its fifth byte
        {std::string(23, 'x'), "***"},
        {"sk-abcdefghijklmnopqrstu", "sk-a***rstu"},  // 24 bytes
        {"sk-ab\xe4\xb8\xad"
         "cdefghijklmnopq\xe4\xb8\xad"
         "x",
         "sk-a***\xe4\xb8\xad"
         "x"},
        {"abc\xe4\xb8\xad"
         "defghijklmnopqrstu\xe4\xb8\xad",  // cuts move inwards to character boundaries

         "abc***u\xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mask_secret(c.key), c.masked);
    }
}

// The other forms keep the same cuts, from the same length, with their own marks: a short key
// (a 9-byte one used to show 8 of its bytes, a 5-byte one 4) shows only the mark.
TEST(SecretMask, SettingAndPrefixForms) {
    struct Case {
        std::string value;
        std::string setting;
        std::string prefix;
    };
    const Case cases[] = {
        {"", "****", "***"},
        {"12345", "****", "***"},
        {"123456789", "****", "***"},
        {std::string(23, 'x'), "****", "***"},
        {"123456789012345678901234", "1234****1234", "1234***"},
        {"密钥密钥密钥密钥密钥", "密****钥", "密***"},
        {"ab\xff\xfe\xfd"
         "cdefghijklmnopqrstuvwxyz",
         "ab\xef\xbf\xbd\xef\xbf\xbd****wxyz", "ab\xef\xbf\xbd\xef\xbf\xbd***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(mask_secret(c.value, kSettingSecret), c.setting);
        EXPECT_EQ(mask_secret(c.value, kPrefixOnly), c.prefix);
    }
}

TEST(SecretMask, SecretValuesInFreeTextArgsAndJson) {
    EXPECT_EQ(mask_secrets_in_text(R"({"db": {"password": "hunter2", "host": "h"}, "Api_Key": 5})"),
              R"({"Api_Key":"***","db":{"host":"h","password":"***"}})");
    EXPECT_EQ(mask_secrets_in_text("host=h token=abc123; PASSWORD: 'p w' note=ok"),
              "host=h token=***; PASSWORD: '***' note=ok");
    EXPECT_EQ(mask_secrets_in_text("plain words about keys"), "plain words about keys");
    EXPECT_EQ(mask_secret_args({"--api-key", "sk-1", "--port", "80", "--token=t", "AUTH=x", "-v"}),
              (std::vector<std::string>{"--api-key", "***", "--port", "80", "--token=***",
                                        "AUTH=***", "-v"}));

    // Addresses with user information in each form; in JSON each text is masked on its own, so
    // the result stays the same JSON.
    EXPECT_EQ(mask_secrets_in_text(
                  R"({"url":"postgres://bob:p,w@db.test","note":"a@b","list":["https://u:p(1)@r.test"]})"),
              R"({"list":["https://****@r.test"],"note":"a@b","url":"postgres://****@db.test"})");
    EXPECT_EQ(mask_secrets_in_text("dsn=mysql://bob:p;w@db.test/x user=a"),
              "dsn=mysql://****@db.test/x user=a");
    EXPECT_EQ(mask_secret_args({"-y", "--registry=https://bob:p,w@r.test/", "--registry",
                                "https://bob:q(1)x;y@r.test", "pkg@1.0.0"}),
              (std::vector<std::string>{"-y", "--registry=https://****@r.test/", "--registry",
                                        "https://****@r.test", "pkg@1.0.0"}));
    // An address's own '=' (a base64 password) and a user name that looks secret make no pair.
    EXPECT_EQ(mask_secret_args({"--registry", "https://oauth2:QmFzZTY0==@git.test/",
                                "--registry=https://oauth2:QmFzZTY0==@git.test/", "--proxy",
                                "bob:p w@proxy.test:3128", "@scope/pkg@latest"}),
              (std::vector<std::string>{"--registry", "https://****@git.test/",
                                        "--registry=https://****@git.test/", "--proxy",
                                        "****@proxy.test:3128", "@scope/pkg@latest"}));
    // A short key flag, a value that starts like a flag, and names of passwords in other words.
    EXPECT_EQ(mask_secret_args({"-s", "bob:pw@lan.test:4900", "-k", "cl1ent-key", "--api-key",
                                "-x9secret", "--pass", "hunter22", "PWD=/home/u", "pwd=hunter22",
                                "-v"}),
              (std::vector<std::string>{"-s", "****@lan.test:4900", "-k", "***", "--api-key",
                                        "***", "--pass", "***", "PWD=/home/u", "pwd=***", "-v"}));
}

TEST(SecretMask, HostileNestingNeverRecursesPastTheCap) {
    auto nest = [](std::size_t depth, std::string_view inner) {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i)
            out += R"({"a":)";
        out += inner;
        out.append(depth, '}');
        return out;
    };
    const std::string at_cap = nest(json::kMaxJsonNesting - 1, R"({"token":"t"})");
    const std::string past_cap = nest(json::kMaxJsonNesting, R"({"token":"t"})");
    const std::string deep_array = std::string(200'000, '[') + std::string(200'000, ']');
    struct Case {
        std::string name;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        // Still JSON: masked member by member.
        {"object at the cap", at_cap, nest(json::kMaxJsonNesting - 1, R"({"token":"***"})")},
        // Past the cap the text is masked as text; its secret still goes.
        {"object past the cap", past_cap, nest(json::kMaxJsonNesting, R"({"token":"***"})")},
        {"deep array", deep_array, deep_array},
        {"deep objects", nest(200'000, "1"), nest(200'000, "1")},
        {"unclosed deep array", std::string(200'000, '['), std::string(200'000, '[')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_secrets_in_text(c.text), c.masked);
    }
    EXPECT_FALSE(json::parse_bounded(past_cap));
    ASSERT_TRUE(json::parse_bounded(at_cap));
    EXPECT_FALSE(json::parse_bounded("[1] 2"));
    EXPECT_FALSE(json::parse_bounded(""));
    EXPECT_EQ(*json::parse_bounded(R"( [1,{"b":null}] )"),
              nlohmann::json::parse(R"([1,{"b":null}])"));

    // mask_json itself walks without recursion, whatever built the value.
    nlohmann::json built = {{"secret", 1}};
    for (int i = 0; i < 200'000; ++i) {
        nlohmann::json wrap = nlohmann::json::array();
        wrap.push_back(std::move(built));  // moved, never copied: a copy would recurse
        built = std::move(wrap);
    }
    mask_json(built);
    const nlohmann::json* v = &built;
    while (v->is_array())
        v = &(*v)[0];
    EXPECT_EQ((*v)["secret"], "***");
}

TEST(ModelProviderDebug, MasksKeyAndHostAndEscapesControls) {
    ModelProviderConfig p{"id\n2025-01-01 INFO fake",
                          "glm",
                          "https://user:pw@api.example.com/v1",
                          "sk-0123456789abcdefghijklmn",
                          false,
                          "m,{x}",
                          std::nullopt};
    const std::string form = debug_form(p);
    EXPECT_EQ(form.find('\n'), std::string::npos);
    EXPECT_NE(form.find("id: id\\n2025-01-01 INFO fake, name: glm, model: m,{x}, base_url: "),
              std::string::npos);
    EXPECT_NE(form.find("api_key: sk-0***klmn, requires_openai_auth: false, api_protocol: None}"),
              std::string::npos);
    EXPECT_EQ(form.find("user:pw"), std::string::npos);
    EXPECT_EQ(form.find("0123456789"), std::string::npos);
    p.api_key = "short-key";
    p.api_protocol = "OpenAI";
    EXPECT_NE(
        debug_form(p).find("api_key: ***, requires_openai_auth: false, api_protocol: OpenAI}"),
        std::string::npos);
}

TEST(AttachmentDebug, OneLineFormWithBase64Shortened) {
    EXPECT_EQ(debug_form(std::vector<Attachment>{}), "[]");
    const auto r = parse(
        R"({"user_id": "u", "prompt": "p", "attachments": [
        {"type": "Image", "content": {"id": "i\"1", "source": {"source_type": "Url", "data": {"url": "https://x/a.png"}}, "mime_type": "image/png", "dimensions": {"width": 640, "height": 480}}},
        {"type": "Audio", "content": {"id": "a", "source": {"source_type": "Base64", "data": {"data": "iVBORw0KGgoAAAANSUhEUg==", "mime_type": "audio/ogg"}}, "mime_type": "audio/ogg", "duration": 3}},
        {"type": "Document", "content": {"id": "d", "source": {"source_type": "FilePath", "data": {"path": "x\ny"}}, "mime_type": "application/pdf", "filename": "f.pdf", "size": 12}}
    ]})");
    EXPECT_EQ(debug_form(r.attachments),
              R"([Image(ImageAttachment { id: "i\"1", source: Url { url: "https://x/a.png" }, )"
              R"(mime_type: "image/png", filename: None, description: None, dimensions: )"
              R"(Some(ImageDimensions { width: 640, height: 480 }) }), )"
              R"(Audio(AudioAttachment { id: "a", source: Base64 { data: "iVBORw0K"... )"
              R"((24 bytes), mime_type: "audio/ogg" }, mime_type: "audio/ogg", filename: None, )"
              R"(description: None, duration: Some(3.0) }), )"
              R"(Document(DocumentAttachment { id: "d", source: FilePath { path: "x\ny" }, )"
              R"(mime_type: "application/pdf", filename: Some("f.pdf"), description: None, )"
              R"(size: Some(12) })])");
}

TEST(AgentConfigDebug, MultiLineLayoutWithMaskedEnv) {
    const auto r = parse(R"({"user_id": "u", "prompt": "p", "agent_config": {
        "agent_server": {"agent_id": "x", "args": ["--token", "t0p"], "env": {"ANTHROPIC_API_KEY": "sk-ant-0123456789abcdefghijk", "SHORT": "12345678901234567890"}, "metadata": {"owner": "me", "auth_token": "s3cret"}},
        "context_servers": {"fs": {"command": "npx", "env": {}}},
        "resource_limits": {"memory_limit": 2147483648, "cpu_limit": 1.5}}})");
    EXPECT_EQ(debug_form(*r.agent_config, true),
              R"(ChatAgentConfig {
    agent_server: Some(
        ChatAgentServerConfig {
            agent_id: Some(
                "x",
            ),
            command: None,
            args: Some(
                [
                    "--token",
                    "***",
                ],
            ),
            env: Some(
                {
                    "ANTHROPIC_API_KEY": "sk-a***hijk",
                    "SHORT": "***",
                },
            ),
            metadata: Some(
                {
                    "auth_token": "***",
                    "owner": "me",
                },
            ),
        },
    ),
    context_servers: {
        "fs": ChatContextServerConfig {
            source: "custom",
            enabled: true,
            command: Some(
                "npx",
            ),
            args: None,
            env: Some(
                {},
            ),
        },
    },
    resource_limits: Some(
        ServiceResourceLimits {
            memory_limit: Some(
                2147483648.0,
            ),
            cpu_limit: Some(
                1.5,
            ),
            swap_limit: None,
        },
    ),
})");
    EXPECT_EQ(debug_form(ServiceResourceLimits{1e16, 0.00001, std::nullopt}, false),
              "ServiceResourceLimits { memory_limit: Some(1e16), cpu_limit: Some(1e-5), "
              "swap_limit: None }");
}

TEST(ChatRequestLog, TwelveLinesNoSecretsNoForgedLines) {
    const auto r =
        parse(R"({"user_id": "u\n2026-01-01T00:00:00Z  INFO x: forged", "prompt": "héllo",
        "project_id": "p1", "data_source_attachments": ["{\"token\": \"abc\"}", "plain"],
        "model_provider": {"id": "m", "name": "n", "base_url": "https://api.example.com/v1", "api_key": "sk-0123456789abcdefghijklmn", "requires_openai_auth": true, "default_model": "d"}})");
    const std::string msg = chat_request_log_message(r);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 13);  // 12 lines + Some( ... ) of provider
    EXPECT_NE(msg.find("├─ user_id: u\\n2026-01-01T00:00:00Z  INFO x: forged\n"),
              std::string::npos);
    EXPECT_NE(msg.find("├─ project_id: Some(\"p1\")\n├─ session_id: None\n"), std::string::npos);
    EXPECT_NE(msg.find("├─ prompt (6字符): héllo\n"), std::string::npos);
    EXPECT_NE(msg.find(R"(├─ data_source_attachments: ["{\"token\":\"***\"}", "plain"])"),
              std::string::npos);
    EXPECT_NE(msg.find("├─ model_provider: Some(\n    ModelProviderConfig {id: m, "),
              std::string::npos);
    EXPECT_NE(msg.find("├─ agent_config: None\n├─ system_prompt: None\n└─ user_prompt: None"),
              std::string::npos);
    EXPECT_EQ(msg.find("0123456789"), std::string::npos);
    EXPECT_EQ(msg.find("abc"), std::string::npos);
}

// What the record's own forms show of addresses: a signed attachment address, a program named by
// an address with user information, metadata values; the log masks the rest of the message.
TEST(ChatRequestLog, AddressesInAttachmentsAndTheAgentServerAreMasked) {
    const auto r = parse(R"({"user_id": "u", "prompt": "p", "project_id": "p1",
        "attachments": [{"type": "Text", "content": {"id": "a", "source": {"source_type": "Url",
            "data": {"url": "https://bob:att-pw1@files.test/a.png?X-Amz-Signature=att-sig2&size=1"}}}}],
        "agent_config": {"agent_server": {"command": "https://carol:cmd-pw3@tools.test/agent",
            "args": ["--registry", "https://oauth2:QmFzZTY0cHc0==@r.test/"],
            "metadata": {"mirror": "https://dave:meta-pw5@m.test/", "note": "plain"}}}})");
    const std::string msg = chat_request_log_message(r);
    for (const char* secret : {"att-pw1", "att-sig2", "cmd-pw3", "QmFzZTY0cHc0", "meta-pw5"})
        EXPECT_EQ(msg.find(secret), std::string::npos) << secret << " in " << msg;
    for (const char* shown : {"https://****@files.test/a.png?X-Amz-Signature=***&size=1",
                              "https://****@tools.test/agent", "https://****@r.test/",
                              "https://****@m.test/", "\"plain\""})
        EXPECT_NE(msg.find(shown), std::string::npos) << shown << " not in " << msg;
}

}  // namespace
}  // namespace shared_types
