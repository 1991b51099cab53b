// What the application holds of the values it is given, through the log's door: each case gives a
// configuration, holds what the classifier takes of it, and masks lines a program prints the
// values in. No secret may survive, and lines of what is not secret come out unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/env.hpp"
#include "base/util/given_secrets.hpp"
#include "base/util/known_secrets.hpp"
#include "base/util/secret_text.hpp"
#include "shared_types/model/chat_body.hpp"
#include "shared_types/model/chat_request_log.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace shared_types {
namespace {

using Lines = std::vector<std::string>;

struct Case {
    const char* what;
    nlohmann::json server;  // an MCP server's entry, as the proxy's configuration has it
    Lines printed;          // lines a program prints, each holding a secret
    Lines secrets;          // none of them may survive
    Lines unchanged;        // lines that must come out as they are while the server is held
};

void expect_through_door(const Case& c, const std::vector<std::string>& held_values) {
    const base::SecretHold held(held_values);
    for (const auto& line : c.printed) {
        const std::string masked = base::mask_secrets_in_line(line);
        for (const auto& secret : c.secrets)
            EXPECT_EQ(masked.find(secret), std::string::npos)
                << c.what << ": " << secret << " in " << masked;
    }
    for (const auto& line : c.unchanged)
        EXPECT_EQ(base::mask_secrets_in_line(line), line) << c.what;
}

TEST(GivenSecrets, McpServerValuesInTheUnitsProgramsPrintThem) {
    const std::string token = "Tk9xQ2mZ7pLw4vR8";
    const Case cases[] = {
        {"the token after the scheme word of a header",
         {{"url", "https://mcp.example.test/mcp"},
          {"headers", {{"Authorization", "Bearer HDRtok-c41e08"}}}},
         {"token: HDRtok-c41e08", "curl -H 'Authorization: Bearer HDRtok-c41e08'"},
         {"HDRtok-c41e08"},
         {"GET https://mcp.example.test/mcp 200"}},
        {"a token in the address's path",
         {{"url", "https://mcp.example.test/v1/" + token + "/sse"}},
         {"connecting to https://mcp.example.test/v1/" + token + "/sse", "session " + token,
          "GET /v1/" + token + "/sse"},
         {token},
         {"GET https://mcp.example.test/v1/messages 200"}},
        {"a header argument of a remote bridge",
         {{"command", "npx"},
          {"args",
           {"-y", "mcp-remote", "https://mcp.example.test/sse", "--header",
            "Authorization: Bearer BRtok-5d9e2a", "-H", "X-Api-Key: XAK-73b1f0"}}},
         {"sending Bearer BRtok-5d9e2a", "key XAK-73b1f0", "BRtok-5d9e2a"},
         {"BRtok-5d9e2a", "XAK-73b1f0"},
         {"npx -y mcp-remote https://mcp.example.test/sse"}},
        {"a connection string",
         {{"command", "uvx"},
          {"args",
           {"mcp-sql", "--dsn", "Server=db;Database=app;User Id=sa;Password=Pa55-w0rd!x;"}}},
         {"login failed: password 'Pa55-w0rd!x'", "Pa55-w0rd!x"},
         {"Pa55-w0rd!x"},
         {"connected to Server=db;Database=app"}},
        {"arguments that are neither flags, words, numbers, packages nor paths",
         {{"command", "node"},
          {"args",
           {"server.js", "--port", "8080", "AGENTkey-77 #q", "@scope/pkg@1.2.0", "/srv/data",
            "--mode=fast"}}},
         {"spawn node server.js --port 8080 AGENTkey-77 #q", "'AGENTkey-77 #q',"},
         {"AGENTkey-77 #q"},
         {"node server.js --port 8080 @scope/pkg@1.2.0 /srv/data --mode=fast"}},
        {"env values: secret names always, others unless plain",
         {{"command", "node"},
          {"env",
           {{"GH_PAT", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
            {"DB_PASSWORD", "production-db"},
            {"NODE_ENV", "production"},
            {"PORT", "18099"},
            {"STATE", "Running"},
            {"DATA_DIR", "/home/u/Library/Application Support/mirel"},
            {"UPSTREAM", "http://localhost:3000/api"},
            {"MIREL_SIDECAR_OF", "/home/u/.local/share/mirel"}}}},
         {"GH_PAT=ghp_16C7e42F292c6912E7710c838347Ae178B4a", "db production-db up"},
         {"ghp_16C7e42F292c6912E7710c838347Ae178B4a", "production-db"},
         {"mode production, state Running on port 18099",
          "[Dependency] 未安装(应用内): package=demo-tool "
          "dir=/home/u/.local/share/mirel/node_modules/demo-tool",
          "data in /home/u/Library/Application Support/mirel via http://localhost:3000/api",
          "service_status_change Running Stopped Error"}},
        {"address credentials, query and fragment values",
         {{"url",
           "https://bob:PWx-9Q7z@mcp.example.test/cb?api_key=QRY-4f1e#access_token=FRG-77a2"}},
         {"user bob pass PWx-9Q7z", "key QRY-4f1e", "fragment FRG-77a2"},
         {"PWx-9Q7z", "QRY-4f1e", "FRG-77a2"},
         {"host mcp.example.test"}},
    };
    for (const auto& c : cases) {
        expect_through_door(c, mcp_server_secrets(c.server));
        // The proxy's configuration record shows none of them either.
        const std::string config = nlohmann::json{{"mcpServers", {{"s", c.server}}}}.dump();
        expect_through_door(c, mcp_config_secrets(config));
        nlohmann::json shown = c.server;
        mask_mcp_server(shown);
        for (const auto& secret : c.secrets)
            EXPECT_EQ(shown.dump().find(secret), std::string::npos)
                << c.what << ": " << secret << " in " << shown.dump();
    }
}

TEST(GivenSecrets, WhatReadsAsPlain) {
    for (const char* plain : {"production",
                              "en_US.UTF-8",
                              "python3",
                              "x86_64",
                              "xterm-256color",
                              "8080",
                              "-1",
                              "1.2.3",
                              "v1",
                              "/usr/local/bin",
                              "~/work",
                              "./dist/index.js",
                              "dist/index.js",
                              "/Users/u/Library/Application Support/ai.mirel",
                              "@scope/pkg",
                              "@scope/pkg@^1.2.0",
                              "pkg@latest",
                              "mcp-server-fetch==1.0",
                              "127.0.0.1:8080",
                              "/usr/bin:/bin",
                              "info,debug",
                              "Asia/Shanghai",
                              "Running"})
        EXPECT_TRUE(base::is_plain_value(plain)) << plain;
    for (const char* secret :
         {"ghp_16C7e42F292c6912E7710c838347Ae178B4a", "production-db-Pw9x7", "AGENTkey-77 #q",
          "QmFzZTY0UGFzc3dvcmQ=", "sk*live-Kq8 #2x", "9f86d081884c7d659a2feaa0c55ad015",
          "user:pw@host", "KEY=abc", "a b", "/bin/sh -c 'x'", "{\"a\":1}"})
        EXPECT_FALSE(base::is_plain_value(secret)) << secret;
}

TEST(GivenSecrets, ArgumentMasksMatchWhatIsHeld) {
    const Lines args{"-y",
                     "mcp-remote",
                     "https://mcp.example.test/v1/Tk9xQ2mZ7pLw4vR8/sse",
                     "--header",
                     "Authorization: Bearer BRtok-5d9e2a",
                     "--dsn=Server=db;Password=Pa55w0rd;",
                     "AGENTkey-77 #q",
                     "--registry=https://oauth2:cHc5eA==@r.test/"};
    EXPECT_EQ(
        mask_given_args(args),
        (Lines{"-y", "mcp-remote", "https://mcp.example.test/v1/***/sse", "--header",
               "Authorization: Bearer ***", "***", "***", "--registry=https://****@r.test/"}));
    // The application's own arguments are held by their secret parts only; an address's '='
    // makes no `name=value` pair.
    EXPECT_EQ(mask_secret_args(args)[6], "AGENTkey-77 #q");
    EXPECT_EQ(arg_secrets({"--registry", "https://oauth2:cHc5eA==@r.test/"}),
              (Lines{"oauth2:cHc5eA==", "cHc5eA=="}));
    // A secret flag with nothing after its '=' holds nothing (an empty value would mask nothing).
    EXPECT_EQ(given_arg_secrets({"--api-key=", "--token="}), Lines{});
}

// The sidecar mark is the application's data directory: no path of its is ever held, so what is
// logged about its files is shown whole.
TEST(GivenSecrets, TheApplicationsOwnPathsAndVariablesAreNotHeld) {
    base::EnvMap env{{"MIREL_SIDECAR_OF", "/home/u/.local/share/ai.mirel"},
                     {"HOME", "/home/u"},
                     {"MIREL_APP_RUNTIME_PATH", "/opt/mirel/runtime/bin:/opt/mirel/bin"},
                     {"PORT", "18099"},
                     {"npm_config_registry", "https://bob:REGpw-5b2d7e@r.test/t/REGtok9f3a7c1e/"},
                     {"DB", "Server=db;Password=DBpw-31c9;"}};
    EXPECT_EQ(base::environment_secrets(env),
              (Lines{"DBpw-31c9", "bob:REGpw-5b2d7e", "REGpw-5b2d7e", "REGtok9f3a7c1e"}));
}

// A chat request's secrets are held as soon as it is read: its record (which quotes the prompt)
// comes before any agent starts.
TEST(GivenSecrets, AChatRequestsValuesAreHeldForItsRecord) {
    auto body = read_chat_body("application/json", R"({"user_id": "u", "project_id": "p",
        "prompt": "use key CTXkey-81f2 #z and HDR-4c1d",
        "model_provider": {"id": "m", "name": "n", "base_url": "https://api.test/v1/PATHtok9q8w7e",
            "api_key": "sk-short-1234", "requires_openai_auth": false, "default_model": "d"},
        "agent_config": {
            "agent_server": {"command": "/bin/sh", "args": ["-c", "echo $@", "sh", "--api-key", "AGENTkey-77 #q"],
                "env": {"GH_PAT": "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "MODE": "fast"}},
            "context_servers": {"tools": {"command": "node",
                "args": ["tools.js", "CTXkey-81f2 #z", "--header", "Authorization: Bearer HDR-4c1d"],
                "env": {"NODE_ENV": "production"}}}},
        "data_source_attachments": ["{\"type\": \"mysql\", \"host\": \"db\", \"password\": \"DSpw-6e2a\"}"]})");
    ASSERT_TRUE(std::holds_alternative<ComputerChatRequest>(body));
    const auto& request = std::get<ComputerChatRequest>(body);
    const base::SecretHold held(request_secrets(request));
    const std::string record = base::mask_secrets_in_line(chat_request_log_message(request));
    for (const char* secret :
         {"CTXkey-81f2 #z", "HDR-4c1d", "PATHtok9q8w7e", "sk-short-1234", "AGENTkey-77 #q",
          "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "DSpw-6e2a"})
        EXPECT_EQ(record.find(secret), std::string::npos) << secret << " in " << record;
    for (const char* shown : {"tools.js", "/bin/sh", "prompt (35字符)"})
        EXPECT_NE(record.find(shown), std::string::npos) << shown << " not in " << record;
}

}  // namespace
}  // namespace shared_types
