/* A fast ACP agent for benchmarks: speaks just enough of the Agent Client Protocol (JSON-RPC
 * lines on stdio) for the runner or the bare relay to drive it, and writes progress as fast as
 * its stdout takes it. Node's scripted agent tops out near 30,000 messages per second, which
 * hides what the relay itself costs.
 *
 * Requests answered: initialize, session/new, session/prompt, session/set_mode and
 * authenticate ({}), anything else with an id gets -32601; the notification session/cancel
 * ends the running turn with stopReason "cancelled". Stdin at its end: exit 0.
 *
 * The prompt's first text block, trimmed, is the turn's command:
 *   flood:N       N agent_message_chunks back to back, written in batches of ~64 KiB
 *   rate:R:N      N chunks at a steady R per second, each written on its own when due
 *   one           a single chunk (written, then the answer in a second write)
 *   slow:N[:MS]   a chunk every MS ms (default 100) up to N; keeps a session busy
 *   big:N:B       N chunks whose lines are B bytes long (newline included), each its own write;
 *                 the text after the mark is prose with a newline every ~60 characters
 *   tool:N:B      N tool_call_update lines of B bytes: a completed call whose rawOutput is a list
 *                 of short lines, the mark first (a line no shortcut of the runner takes)
 *   anything else one chunk "unknown command", end_turn
 * Every chunk's text is "#q<seq>t<ns>#\n" (a big line's text starts with it): seq counts 1, 2,
 * ... within the turn, ns is CLOCK_MONOTONIC when the chunk was written into the output buffer,
 * so a client on the same machine can tell the relay's latency and check that the stream is
 * whole. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

enum { kMaxLine = 16 << 20, kBatch = 64 << 10, kMaxDepth = 64 };
/* The longest line of big: and tool: (the runner takes 32 MiB). */
static const uint64_t kMaxBigLine = 32ull << 20;

/* ---- output ---- */

static char g_out[kBatch + 4096];
static size_t g_out_len;

static void out_flush(void) {
    size_t done = 0;
    while (done < g_out_len) {
        const ssize_t n = write(1, g_out + done, g_out_len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            exit(0); /* the reader went away */
        done += (size_t)n;
    }
    g_out_len = 0;
}

static void out_append(const char* s, size_t n) {
    if (g_out_len + n > sizeof g_out)
        out_flush();
    if (n > sizeof g_out) {
        g_out_len = 0;
        while (n > 0) {
            const ssize_t w = write(1, s, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                exit(0);
            s += w;
            n -= (size_t)w;
        }
        return;
    }
    memcpy(g_out + g_out_len, s, n);
    g_out_len += n;
}

static void out_str(const char* s) { out_append(s, strlen(s)); }

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* ---- a bounded scanner for the one level of JSON we need ---- */

typedef struct {
    const char* p;
    size_t n;
} Span;

static const char* skip_ws(const char* p, const char* e) {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    return p;
}

/* p at '"'; returns the position after the closing quote, or NULL. */
static const char* skip_string(const char* p, const char* e) {
    for (++p; p < e; ++p) {
        if (*p == '\\')
            ++p;
        else if (*p == '"')
            return p + 1;
    }
    return NULL;
}

/* Skips one value (any kind), nesting at most kMaxDepth; NULL on malformed input. */
static const char* skip_value(const char* p, const char* e) {
    int depth = 0;
    p = skip_ws(p, e);
    do {
        if (p >= e)
            return NULL;
        if (*p == '"') {
            p = skip_string(p, e);
            if (!p)
                return NULL;
        } else if (*p == '{' || *p == '[') {
            if (++depth > kMaxDepth)
                return NULL;
            ++p;
        } else if (*p == '}' || *p == ']') {
            if (--depth < 0)
                return NULL;
            ++p;
        } else {
            ++p; /* literal, number, ':' or ',' inside a container */
            while (depth == 0 && p < e && !strchr(",}] \t\r\n", *p))
                ++p;
        }
        p = skip_ws(p, e);
    } while (depth > 0);
    return p;
}

/* Finds member `key` of the object in `obj`; its value's span, or false. */
static bool member(Span obj, const char* key, Span* out) {
    const char* e = obj.p + obj.n;
    const char* p = skip_ws(obj.p, e);
    if (p >= e || *p != '{')
        return false;
    p = skip_ws(p + 1, e);
    const size_t klen = strlen(key);
    while (p < e && *p == '"') {
        const char* kend = skip_string(p, e);
        if (!kend)
            return false;
        const bool match = (size_t)(kend - p - 2) == klen && memcmp(p + 1, key, klen) == 0;
        p = skip_ws(kend, e);
        if (p >= e || *p != ':')
            return false;
        const char* v = skip_ws(p + 1, e);
        const char* vend = skip_value(v, e);
        if (!vend)
            return false;
        if (match) {
            const char* t = vend;
            while (t > v && strchr(" \t\r\n", t[-1]))
                --t;
            out->p = v;
            out->n = (size_t)(t - v);
            return true;
        }
        p = vend;
        if (p < e && *p == ',')
            p = skip_ws(p + 1, e);
        else
            break;
    }
    return false;
}

static bool span_is(Span s, const char* text) {
    const size_t n = strlen(text);
    return s.n == n + 2 && s.p[0] == '"' && memcmp(s.p + 1, text, n) == 0;
}

/* The text of a JSON string span, escapes undone (\uXXXX becomes '?'), at most cap-1 bytes. */
static void string_value(Span s, char* out, size_t cap) {
    size_t o = 0;
    if (s.n < 2 || s.p[0] != '"') {
        out[0] = 0;
        return;
    }
    for (size_t i = 1; i + 1 < s.n && o + 1 < cap; ++i) {
        char c = s.p[i];
        if (c == '\\' && i + 2 < s.n) {
            c = s.p[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
            else if (c == 'u') {
                c = '?';
                i += 4;
            }
        }
        out[o++] = c;
    }
    out[o] = 0;
}

/* ---- the protocol ---- */

static char g_session[40];
static bool g_cancelled;
static bool g_in_turn;

static void reply_raw(Span id, const char* result) {
    out_str("{\"jsonrpc\":\"2.0\",\"id\":");
    out_append(id.p, id.n);
    out_str(",\"result\":");
    out_str(result);
    out_str("}\n");
    out_flush();
}

static void reply_error(Span id, int code, const char* message) {
    char text[256];
    snprintf(text, sizeof text, ",\"error\":{\"code\":%d,\"message\":\"%s\"}}\n", code, message);
    out_str("{\"jsonrpc\":\"2.0\",\"id\":");
    out_append(id.p, id.n);
    out_str(text);
    out_flush();
}

static void chunk(uint64_t seq) {
    char line[512];
    const int n = snprintf(line, sizeof line,
                           "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{"
                           "\"sessionId\":\"%s\",\"update\":{\"sessionUpdate\":"
                           "\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":"
                           "\"#q%" PRIu64 "t%" PRIu64 "#\\n\"}}}}\n",
                           g_session, seq, now_ns());
    out_append(line, (size_t)n);
}

/* One line of `bytes` bytes (newline included; at least the frame's own size): a text chunk, or
 * a tool call's result as a list of short strings. Written on its own, straight from `*buf`. */
static void big_line(uint64_t seq, uint64_t bytes, bool tool, char** buf, size_t* cap) {
    static const char kProse[] = "The quick brown fox jumps over the lazy dog, 0123456789.\\n";
    static const char kItem[] = "  a line of the tool's output, as a command would print it\",\"";
    char head[512], mark[64];
    snprintf(mark, sizeof mark, "#q%" PRIu64 "t%" PRIu64 "#", seq, now_ns());
    const int h =
        tool ? snprintf(head, sizeof head,
                        "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{"
                        "\"sessionId\":\"%s\",\"update\":{\"sessionUpdate\":\"tool_call_update\","
                        "\"toolCallId\":\"call_%" PRIu64 "\",\"status\":\"completed\","
                        "\"rawOutput\":{\"lines\":[\"%s\",\"",
                        g_session, seq, mark)
             : snprintf(head, sizeof head,
                        "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{"
                        "\"sessionId\":\"%s\",\"update\":{\"sessionUpdate\":"
                        "\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"%s",
                        g_session, mark);
    /* a tool line's items follow an open quote: each item closes it and opens the next */
    const char* fill = tool ? kItem : kProse;
    const char* close = tool ? "\"]}}}}\n" : "\"}}}}\n";
    const size_t fill_len = strlen(fill), close_len = strlen(close);
    if (bytes < (size_t)h + close_len)
        bytes = (size_t)h + close_len;
    if (*cap < bytes) {
        free(*buf);
        *buf = malloc(bytes);
        if (!*buf)
            exit(3);
        *cap = bytes;
    }
    char* p = *buf;
    const size_t room = bytes - close_len;
    memcpy(p, head, (size_t)h);
    size_t at = (size_t)h;
    for (; at + fill_len <= room; at += fill_len)
        memcpy(p + at, fill, fill_len);
    memset(p + at, 'x', room - at); /* the rest in the last item, or at the text's end */
    memcpy(p + room, close, close_len);
    out_flush();
    out_append(p, bytes);
}

static void handle_line(const char* line, size_t len);

/* Reads what stdin has now (or waits up to timeout_ms for it) and handles whole lines. */
static char* g_in;
static size_t g_in_len, g_in_cap;
static bool g_skip_line; /* dropping the rest of an over-long line */

static void pump_stdin(int timeout_ms) {
    struct pollfd pfd = {.fd = 0, .events = POLLIN};
    const int r = poll(&pfd, 1, timeout_ms);
    if (r <= 0)
        return;
    if (g_in_cap - g_in_len < 65536) {
        g_in_cap = g_in_cap ? g_in_cap * 2 : 1 << 20;
        g_in = realloc(g_in, g_in_cap);
        if (!g_in)
            exit(3);
    }
    const ssize_t n = read(0, g_in + g_in_len, g_in_cap - g_in_len);
    if (n == 0) {
        out_flush();
        exit(0);
    }
    if (n < 0)
        return;
    g_in_len += (size_t)n;
    /* Whole lines are copied out before any is handled: a turn pumps stdin itself. */
    for (size_t count = 64; count == 64;) {
    char* lines[64];
    size_t lens[64], start = 0;
    count = 0;
    for (;;) {
        char* nl = memchr(g_in + start, '\n', g_in_len - start);
        if (!nl || count == 64)
            break;
        const size_t end = (size_t)(nl - g_in);
        if (!g_skip_line) {
            lines[count] = malloc(end - start + 1);
            if (!lines[count])
                exit(3);
            memcpy(lines[count], g_in + start, end - start);
            lens[count++] = end - start;
        }
        g_skip_line = false;
        start = end + 1;
    }
    memmove(g_in, g_in + start, g_in_len - start);
    g_in_len -= start;
    if (g_in_len > kMaxLine) {
        g_in_len = 0;
        g_skip_line = true;
    }
    for (size_t i = 0; i < count; ++i) {
        handle_line(lines[i], lens[i]);
        free(lines[i]);
    }
    }
}

static void end_turn(Span id) {
    out_flush();
    reply_raw(id, g_cancelled ? "{\"stopReason\":\"cancelled\"}" : "{\"stopReason\":\"end_turn\"}");
}

static void run_prompt(Span id, Span params) {
    char command[256] = "";
    Span sid, prompt;
    if (!member(params, "sessionId", &sid) || !span_is(sid, g_session)) {
        reply_error(id, -32603, "Session not found");
        return;
    }
    if (member(params, "prompt", &prompt) && prompt.n > 1 && prompt.p[0] == '[') {
        /* the first block of type text */
        const char* e = prompt.p + prompt.n;
        const char* p = skip_ws(prompt.p + 1, e);
        while (p < e && *p == '{') {
            const char* end = skip_value(p, e);
            if (!end)
                break;
            Span block = {p, (size_t)(end - p)}, type, text;
            if (member(block, "type", &type) && span_is(type, "text") &&
                member(block, "text", &text)) {
                string_value(text, command, sizeof command);
                break;
            }
            p = skip_ws(end, e);
            if (p < e && *p == ',')
                p = skip_ws(p + 1, e);
        }
    }
    char* cmd = command;
    while (*cmd == ' ' || *cmd == '\n' || *cmd == '\t')
        ++cmd;
    for (size_t n = strlen(cmd); n > 0 && strchr(" \n\t\r", cmd[n - 1]); --n)
        cmd[n - 1] = 0;

    g_cancelled = false;
    g_in_turn = true;
    unsigned long long a = 0, b = 0;
    if (sscanf(cmd, "flood:%llu", &a) == 1) {
        for (uint64_t i = 1; i <= a && !g_cancelled; ++i) {
            chunk(i);
            if (g_out_len >= kBatch) {
                out_flush();
                pump_stdin(0);
            }
        }
    } else if (sscanf(cmd, "rate:%llu:%llu", &a, &b) == 2 && a > 0) {
        const uint64_t start = now_ns(), period = 1000000000ull / a;
        for (uint64_t i = 1; i <= b && !g_cancelled; ++i) {
            const uint64_t due = start + (i - 1) * period;
            for (uint64_t t = now_ns(); t < due && !g_cancelled; t = now_ns()) {
                const uint64_t wait = due - t;
                if (wait > 2000000)
                    pump_stdin((int)(wait / 1000000) - 1);
                else {
                    struct timespec ts = {.tv_sec = (time_t)(due / 1000000000u),
                                          .tv_nsec = (long)(due % 1000000000u)};
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
                }
            }
            chunk(i);
            out_flush();
        }
    } else if (sscanf(cmd, "slow:%llu", &a) == 1) {
        const char* ms_text = strchr(cmd + 5, ':');
        const int ms = ms_text ? atoi(ms_text + 1) : 100;
        for (uint64_t i = 1; i <= a && !g_cancelled; ++i) {
            chunk(i);
            out_flush();
            const uint64_t due = now_ns() + (uint64_t)ms * 1000000u;
            for (uint64_t t = now_ns(); t < due && !g_cancelled; t = now_ns())
                pump_stdin((int)((due - t) / 1000000) + 1);
        }
    } else if ((sscanf(cmd, "big:%llu:%llu", &a, &b) == 2 ||
                sscanf(cmd, "tool:%llu:%llu", &a, &b) == 2) &&
               b <= kMaxBigLine) {
        const bool tool = cmd[0] == 't';
        char* buf = NULL;
        size_t cap = 0;
        for (uint64_t i = 1; i <= a && !g_cancelled; ++i) {
            big_line(i, b, tool, &buf, &cap);
            pump_stdin(0);
        }
        free(buf);
    } else if (strcmp(cmd, "one") == 0) {
        chunk(1);
        out_flush();
    } else {
        out_str("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"");
        out_str(g_session);
        out_str("\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":"
                "\"text\",\"text\":\"unknown command\"}}}}\n");
    }
    g_in_turn = false;
    end_turn(id);
}

static void handle_line(const char* line, size_t len) {
    Span msg = {line, len}, id, method, params = {"{}", 2};
    const bool has_id = member(msg, "id", &id);
    if (!member(msg, "method", &method))
        return; /* an answer to a request of ours: we send none */
    member(msg, "params", &params);
    if (span_is(method, "session/cancel")) {
        g_cancelled = true;
        return;
    }
    if (!has_id)
        return;
    if (span_is(method, "initialize")) {
        reply_raw(id,
                  "{\"protocolVersion\":1,\"agentCapabilities\":{\"loadSession\":false,"
                  "\"promptCapabilities\":{\"image\":true,\"embeddedContext\":true},"
                  "\"mcpCapabilities\":{\"http\":true,\"sse\":true}},\"agentInfo\":{\"name\":"
                  "\"acp-producer\",\"title\":\"Benchmark producer\",\"version\":\"1.0.0\"},"
                  "\"authMethods\":[]}");
    } else if (span_is(method, "session/new")) {
        /* like the real adapter, a resumed session keeps its id */
        Span meta, cc, options, resume;
        if (member(params, "_meta", &meta) && member(meta, "claudeCode", &cc) &&
            member(cc, "options", &options) && member(options, "resume", &resume) &&
            resume.n > 2 && resume.n < sizeof g_session) {
            string_value(resume, g_session, sizeof g_session);
        } else {
        unsigned char r[16];
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r)
            exit(3);
        r[6] = (unsigned char)((r[6] & 0x0f) | 0x40);
        r[8] = (unsigned char)((r[8] & 0x3f) | 0x80);
        snprintf(g_session, sizeof g_session,
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0],
                 r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13],
                 r[14], r[15]);
        }
        char result[256];
        snprintf(result, sizeof result,
                 "{\"sessionId\":\"%s\",\"modes\":{\"currentModeId\":\"default\","
                 "\"availableModes\":[{\"id\":\"default\",\"name\":\"Default\"}]}}",
                 g_session);
        reply_raw(id, result);
    } else if (span_is(method, "session/prompt")) {
        if (g_in_turn)
            reply_error(id, -32603, "a turn is running");
        else
            run_prompt(id, params);
    } else if (span_is(method, "session/set_mode") || span_is(method, "authenticate")) {
        reply_raw(id, "{}");
    } else {
        reply_error(id, -32601, "Method not found");
    }
}

int main(void) {
    for (;;)
        pump_stdin(-1);
}
