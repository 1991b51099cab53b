#include "base/log/filter.hpp"

#include <gtest/gtest.h>

namespace {

using base::log::Filter;
using base::log::Level;

struct Case {
    const char* env;  // nullptr: unset
    Level level;
    const char* target;
    bool passes;
};

TEST(LogFilter, EnvironmentValueTable) {
    const Case cases[] = {
        // unset or not UTF-8: info for every target
        {nullptr, Level::Info, "agent_runner", true},
        {nullptr, Level::Debug, "agent_runner", false},
        {nullptr, Level::Error, "x", true},
        {"\xff\xfe", Level::Info, "x", true},
        {"\xff\xfe", Level::Debug, "x", false},
        // a bare level
        {"debug", Level::Debug, "anything::deep", true},
        {"debug", Level::Trace, "anything", false},
        {"DEBUG", Level::Debug, "x", true},
        {"off", Level::Error, "x", false},
        // target=level next to a default, matched on module-path boundaries
        {"agent_runner=debug,info", Level::Debug, "agent_runner", true},
        {"agent_runner=debug,info", Level::Debug, "agent_runner::service::request", true},
        {"agent_runner=debug,info", Level::Debug, "agent_runner_x", false},
        {"agent_runner=debug,info", Level::Info, "agent_runner_x", true},
        {"agent_runner=debug,info", Level::Debug, "agent", false},
        // only a target directive: that target at every level, nothing else
        {"agent_runner", Level::Trace, "agent_runner::x", true},
        {"agent_runner", Level::Error, "other", false},
        // the most specific target wins regardless of order
        {"agent_runner::service=trace,warn,agent_runner=error", Level::Trace,
         "agent_runner::service", true},
        {"agent_runner::service=trace,warn,agent_runner=error", Level::Warn, "agent_runner::http",
         false},
        {"agent_runner::service=trace,warn,agent_runner=error", Level::Warn, "mirel", true},
        // one bad directive: the whole value falls back to info, valid parts included
        {"debug,agent_runner=verbose", Level::Debug, "x", false},
        {"debug,agent_runner=verbose", Level::Info, "x", true},
        {"agent runner=debug", Level::Debug, "agent", false},
        {"a=debug=x", Level::Info, "a", true},
        {"[unclosed=debug", Level::Debug, "x", false},
        // set but empty: nothing at all
        {"", Level::Error, "x", false},
        {",", Level::Error, "x", false},
        // span selectors parse but never match span-less records
        {"agent_runner[session{id=1}]=trace,info", Level::Debug, "agent_runner", false},
        {"agent_runner[session{id=1}]=trace,info", Level::Info, "agent_runner", true},
        {"[worker]=debug,warn", Level::Warn, "x", true},
        // whitespace around directives, numeric levels, "target=" meaning trace
        {" debug , ", Level::Debug, "x", true},
        {"4", Level::Debug, "x", true},
        {"4", Level::Trace, "x", false},
        {"app=,error", Level::Trace, "app::a", true},
        {"a=info,a=warn", Level::Info, "a", false},  // the later of equal directives wins
    };
    for (const Case& c : cases) {
        const Filter f = Filter::from_env_value(c.env);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << "env=" << (c.env ? c.env : "<unset>") << " level=" << static_cast<int>(c.level)
            << " target=" << c.target;
    }
}

TEST(LogFilter, ParseReportsFailureAndMaxLevel) {
    EXPECT_FALSE(Filter::parse("info,x=loud").has_value());
    EXPECT_EQ(Filter::parse("warn,a::b=debug")->max_level(), base::log::LevelFilter::Debug);
    EXPECT_EQ(Filter{}.max_level(), base::log::LevelFilter::Off);
}

}  // namespace
