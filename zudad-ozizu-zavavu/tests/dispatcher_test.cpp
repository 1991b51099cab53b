// The dispatcher's routing and its strict argument readers, through invoke() as the page sees it.
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/util/known_secrets.hpp"

namespace zudad {
namespace {

using boost::asio::awaitable;

// Echoes every argument it reads, so a table can check conversions and rejections.
class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() : d(rt) {
        d.add_inline("inline_echo", {"port"}, [](const Args& a) -> Dispatcher::Answer {
            auto port = a.required<std::uint16_t>("port");
            if (!port)
                return std::unexpected(port.error());
            return Json(*port);
        });
        d.add("typed", {"name", "enabled", "count", "checkIds"}, [](Args a) -> awaitable<Dispatcher::Answer> {
            auto name = a.required<std::string>("name");
            if (!name)
                co_return std::unexpected(name.error());
            auto enabled = a.optional<bool>("enabled");
            if (!enabled)
                co_return std::unexpected(enabled.error());
            auto count = a.optional<std::uint32_t>("count");
            if (!count)
                co_return std::unexpected(count.error());
            auto ids = a.optional<std::vector<std::string>>("checkIds");
            if (!ids)
                co_return std::unexpected(ids.error());
            Json out = {{"name", *name}};
            out["enabled"] = *enabled ? Json(**enabled) : Json();
            out["count"] = *count ? Json(**count) : Json();
            out["checkIds"] = *ids ? Json(**ids) : Json();
            co_return out;
        });
        d.add("throws", [](Args) -> awaitable<Dispatcher::Answer> {
            throw std::runtime_error("boom");
            co_return Json();
        });
    }

    Dispatcher::Answer call(std::string cmd, Json payload) {
        return base::test::run_on(rt, d.invoke(std::move(cmd), std::move(payload)));
    }

    base::Runtime rt{2};
    Dispatcher d;
};

TEST_F(DispatcherTest, AnswersAndRejectionsAreExactTexts) {
    struct Case {
        const char* cmd;
        Json payload;
        std::optional<Json> value;  // nullopt: expect `error`
        const char* error;
    };
    const Case cases[] = {
        {"typed", {{"name", "a"}}, Json{{"name", "a"}, {"enabled", nullptr}, {"count", nullptr},
                                        {"checkIds", nullptr}}, ""},
        {"typed",
         {{"name", "a"}, {"enabled", true}, {"count", 4294967295u}, {"checkIds", {"x", "y"}},
          {"verbose", 1}},
         Json{{"name", "a"}, {"enabled", true}, {"count", 4294967295u}, {"checkIds", {"x", "y"}}},
         ""},
        {"typed", {{"name", "a"}, {"enabled", nullptr}, {"count", nullptr}},
         Json{{"name", "a"}, {"enabled", nullptr}, {"count", nullptr}, {"checkIds", nullptr}}, ""},
        {"typed", Json::object(), std::nullopt,
         "invalid args `name` for command `typed`: command typed missing required key name"},
        {"typed", {{"name", nullptr}}, std::nullopt,
         "invalid args `name` for command `typed`: invalid type: null, expected a string"},
        {"typed", {{"name", 5}}, std::nullopt,
         "invalid args `name` for command `typed`: invalid type: integer `5`, expected a string"},
        {"typed", {{"name", "a"}, {"enabled", "true"}}, std::nullopt,
         "invalid args `enabled` for command `typed`: invalid type: string \"true\", expected a "
         "boolean"},
        {"typed", {{"name", "a"}, {"enabled", 1}}, std::nullopt,
         "invalid args `enabled` for command `typed`: invalid type: integer `1`, expected a "
         "boolean"},
        {"typed", {{"name", "a"}, {"count", -1}}, std::nullopt,
         "invalid args `count` for command `typed`: invalid value: integer `-1`, expected u32"},
        {"typed", {{"name", "a"}, {"count", 1.5}}, std::nullopt,
         "invalid args `count` for command `typed`: invalid type: floating point `1.5`, expected "
         "u32"},
        {"typed", {{"name", "a"}, {"count", 4294967296}}, std::nullopt,
         "invalid args `count` for command `typed`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"typed", {{"name", "a"}, {"checkIds", "dir_x"}}, std::nullopt,
         "invalid args `checkIds` for command `typed`: invalid type: string \"dir_x\", expected a "
         "sequence"},
        {"typed", {{"name", "a"}, {"checkIds", {"a", 2}}}, std::nullopt,
         "invalid args `checkIds` for command `typed`: invalid type: integer `2`, expected a "
         "string"},
        {"typed", {{"name", {{"k", 1}}}}, std::nullopt,
         "invalid args `name` for command `typed`: invalid type: map, expected a string"},
        {"inline_echo", {{"port", 0}}, Json(0), ""},
        {"inline_echo", {{"port", 65535}}, Json(65535), ""},
        {"inline_echo", {{"port", 70000}}, std::nullopt,
         "invalid args `port` for command `inline_echo`: invalid value: integer `70000`, expected "
         "u16"},
        {"inline_echo", {{"port", 80.0}}, std::nullopt,
         "invalid args `port` for command `inline_echo`: invalid type: floating point `80.0`, "
         "expected u16"},
        {"Typed", {{"name", "a"}}, std::nullopt, "Command Typed not found"},
        {"typed ", {{"name", "a"}}, std::nullopt, "Command typed  not found"},
        {"throws", Json::object(), std::nullopt, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump());
        auto answer = call(c.cmd, c.payload);
        if (c.value) {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(*answer, *c.value);
        } else {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(answer.error().message, c.error);
        }
    }
}

// A rejection may quote a program's output or a stored address: the page gets it masked as the
// log would write it, held values included, but what the call itself sent is quoted as it was.
TEST_F(DispatcherTest, RejectionsAreMaskedButForWhatTheCallSent) {
    const base::SecretHold held({"production-Pw9x"});
    d.add("quotes", {"path"}, [](Args a) -> awaitable<Dispatcher::Answer> {
        auto path = a.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        co_return base::fail(
            "cannot open {}: npm said https://bob:Qx7-pw@r.test/ and production-Pw9x", *path);
    });
    const struct {
        const char* path;
        const char* rejection;
    } cases[] = {
        {"../production-Pw9x/a.bin",
         "cannot open ../production-Pw9x/a.bin: npm said https://****@r.test/ and ***"},
        {"plain.bin", "cannot open plain.bin: npm said https://****@r.test/ and ***"},
        {"token=abc", "cannot open token=abc: npm said https://****@r.test/ and ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = call("quotes", {{"path", c.path}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.rejection);
    }
}

TEST_F(DispatcherTest, BytePayloadRejectsEveryArgumentRead) {
    auto answer = base::test::run_on(rt, d.invoke(Args::bytes("typed")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "invalid args `name` for command `typed`: command typed expected a value for key "
              "name but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, InlineAnswersBeforeReturningTasksOnTheRuntime) {
    std::optional<Dispatcher::Answer> inline_answer;
    EXPECT_TRUE(d.dispatch(Args("inline_echo", {{"port", 8}}),
                           [&](Dispatcher::Answer a) { inline_answer = std::move(a); }));
    ASSERT_TRUE(inline_answer && *inline_answer);
    EXPECT_EQ(**inline_answer, 8);

    std::promise<std::thread::id> task_thread;
    EXPECT_TRUE(d.dispatch(Args("typed", {{"name", "x"}}), [&](Dispatcher::Answer) {
        task_thread.set_value(std::this_thread::get_id());
    }));
    auto fut = task_thread.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(fut.get(), std::this_thread::get_id());

    std::optional<Dispatcher::Answer> unknown;
    EXPECT_FALSE(d.dispatch(Args("nope", Json::object()),
                            [&](Dispatcher::Answer a) { unknown = std::move(a); }));
    ASSERT_TRUE(unknown && !*unknown);
    EXPECT_EQ(unknown->error().message, "Command nope not found");
}

TEST_F(DispatcherTest, ModesAndOrderOfRegistration) {
    EXPECT_EQ(d.mode("inline_echo"), CommandMode::Inline);
    EXPECT_EQ(d.mode("typed"), CommandMode::Task);
    EXPECT_FALSE(d.mode("missing"));
    EXPECT_EQ(d.names(), (std::vector<std::string>{"inline_echo", "typed", "throws"}));
}

// The declared keys are what a command reads: reading another one fails the call, so a key read
// without its declaration cannot hide from the command list.
TEST_F(DispatcherTest, DeclaredArgumentKeysAreTheOnlyOnesRead) {
    EXPECT_EQ(*d.arg_keys("typed"),
              (std::vector<std::string>{"name", "enabled", "count", "checkIds"}));
    EXPECT_TRUE(d.arg_keys("throws")->empty());
    EXPECT_EQ(d.arg_keys("missing"), nullptr);
    d.add_inline("sloppy", {"port"}, [](const Args& a) -> Dispatcher::Answer {
        ZUDAD_ARG(port, a.optional<std::uint16_t>("port"));
        ZUDAD_ARG(extra, a.optional<std::string>("extra"));
        return Json(extra->value_or("none"));
    });
    auto answer = call("sloppy", Json{{"port", 1}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "invalid args `extra` for command `sloppy`: command sloppy declares no argument extra");
    // an Args made outside the dispatcher reads any key
    Args direct("sloppy", Json{{"extra", "x"}});
    EXPECT_EQ(direct.required<std::string>("extra").value(), "x");
}

}  // namespace
}  // namespace zudad
