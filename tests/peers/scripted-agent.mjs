#!/usr/bin/env node
// Scripted ACP agent for end-to-end tests: speaks the Agent Client Protocol on stdio through the
// real SDK (AgentSideConnection + ndJsonStream), so incoming params are validated exactly like
// the real adapter does, and behaves as the first text block of each prompt tells it.
//
// Prompt commands (the whole first text block, trimmed):
//   echo:<text>            <text> as agent_message_chunks (split after whitespace), end_turn
//   chunks:N               N chunks "chunk <i>\n", end_turn
//   permission:<kinds>     tool_call, then session/request_permission offering one option per
//                          comma-separated kind (optionId "opt-<i>-<kind>", empty list allowed);
//                          the answer comes back as a chunk "permission outcome: selected <id>" /
//                          "permission outcome: cancelled" / "permission error: <code> <message>";
//                          end_turn
//   slow:N                 chunk "tick <i>\n" every 100 ms (SCRIPTED_AGENT_TICK_MS) up to N; a
//                          session/cancel stops it and the answer is stopReason cancelled
//   fail:<code>:<msg>      answers the prompt with the JSON-RPC error {code, message}
//   crash / crash:<status> one chunk "about to crash\n", then exit(status, default 1) mid-turn
//   tool                   tool_call, tool_call_update (in_progress, completed), plan,
//                          available_commands_update, current_mode_update, chunk "tool done\n"
//   flood:N[:BYTES]        N chunks back to back (each BYTES long, default "flood <i>\n"), end_turn
//   stop:<reason>          chunk "stopping\n", then that stopReason verbatim (not checked)
//   overlong:BYTES         a raw line of BYTES 'x' on stdout (too long for any client), then chunks
//                          "after <i>\n" every tick until a session/cancel, answered cancelled
//   hang                   never answers the prompt, not even after session/cancel
//   cancel_error:<c>:<msg> waits for session/cancel, then answers with the error {c, msg}
//   notify:<json>          sends raw notifications: an object {method, params} or an array of
//                          them (e.g. malformed session/update), chunk "notified <n>\n", end_turn
//   stderr:<text>          writes <text> + newline to stderr, end_turn
//   stderr_flood:N:BYTES   N lines of BYTES 'e' each to stderr, then "flood end", end_turn
//   env:<NAME>[,<NAME>…]   writes "<NAME>=<value>" of its environment to stderr, end_turn
//   child                  spawns `sleep 1000` in its own process group's child slot and reports
//                          "child pid <pid>\n" (for process-group cleanup tests), end_turn
//   anything else          echoed whole, like echo:
// A prompt for an unknown sessionId is answered like the real adapter does:
//   {code: -32603, message: "Internal error", data: {details: "Session not found"}}.
//
// Env:
//   SCRIPTED_AGENT_LOG=<file>            append every received message, one JSON per line, before
//                                        it is handled: requests {id, method, params},
//                                        notifications {method, params}, answers to the agent's own
//                                        requests {id, result} / {id, error}
//   SCRIPTED_AGENT_NEW_SESSION_DELAY_MS  delay before answering session/new
//   SCRIPTED_AGENT_MUTE_INITIALIZE=1     never answer initialize
//   SCRIPTED_AGENT_SESSION_ID=<id>       fixed session id (a resume id still wins)
//   SCRIPTED_AGENT_ECHO_META=1           put the prompt's _meta on the session/update
//                                        notifications of that turn (the real adapter does not)
//   SCRIPTED_AGENT_TICK_MS               interval of slow:N (default 100)
//   SCRIPTED_AGENT_IGNORE_EOF=1          keep running after stdin closes (like the real adapter)
//   SCRIPTED_AGENT_IGNORE_SIGTERM=1      ignore SIGTERM (only SIGKILL ends it)
//   SCRIPTED_AGENT_EXIT_AFTER_NEW_SESSION=<status>  exit with <status> once the session/new
//                                        answer is written
//   SCRIPTED_AGENT_EXIT_AT_START=<status>  write "scripted-agent: exiting at start" to stderr and
//                                        exit with <status> before reading anything
//   SCRIPTED_AGENT_START_STDERR=<text>   write <text> + newline to stderr first thing
//   SCRIPTED_AGENT_START_MCP=print|exit  at session/new, start each stdio MCP server (command,
//                                        args, env) as a real child; one that cannot start has
//                                        node's own error printed to stderr (console.error: its
//                                        spawnargs one a line), then with "exit" the agent exits
//                                        1 before answering; a started one is killed at once
// session/new answers with _meta.claudeCode.options.resume when given, else the fixed id, else a
// new UUID. Without IGNORE_EOF the agent exits 0 when stdin closes.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { randomUUID } from 'node:crypto';
import { spawn } from 'node:child_process';
import { AgentSideConnection, RequestError, ndJsonStream } from '@agentclientprotocol/sdk';

const env = process.env;
const logFile = env.SCRIPTED_AGENT_LOG;
const tickMs = Number(env.SCRIPTED_AGENT_TICK_MS ?? 100);
const echoMeta = env.SCRIPTED_AGENT_ECHO_META === '1';

function logIncoming(message) {
    if (!logFile || !message || typeof message !== 'object') return;
    const { jsonrpc, ...rest } = message;
    fs.appendFileSync(logFile, JSON.stringify(rest) + '\n');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startMcpServers(servers, mode) {
    for (const server of servers) {
        if (typeof server.command !== 'string') continue;
        const serverEnv = { ...process.env, ...Object.fromEntries((server.env ?? []).map((e) => [e.name, e.value])) };
        const child = spawn(server.command, server.args ?? [], { env: serverEnv, stdio: 'ignore' });
        const failed = await new Promise((resolve) => {
            child.once('error', resolve);
            child.once('spawn', () => resolve(null));
        });
        if (!failed) {
            child.kill('SIGKILL');
            continue;
        }
        console.error(failed);
        if (mode === 'exit') await new Promise(() => process.stderr.write('', () => process.exit(1)));
    }
}

class ScriptedAgent {
    constructor(connection) {
        this.connection = connection;
        this.sessions = new Map(); // sessionId -> {abort: AbortController | null}
    }

    async initialize() {
        if (env.SCRIPTED_AGENT_MUTE_INITIALIZE === '1') return new Promise(() => {});
        return {
            protocolVersion: 1,
            agentCapabilities: {
                loadSession: false,
                promptCapabilities: { image: true, embeddedContext: true },
                mcpCapabilities: { http: true, sse: true },
            },
            agentInfo: { name: 'scripted-agent', title: 'Scripted test agent', version: '1.0.0' },
            authMethods: [],
        };
    }

    async newSession(params) {
        const delay = Number(env.SCRIPTED_AGENT_NEW_SESSION_DELAY_MS ?? 0);
        if (delay > 0) await sleep(delay);
        if (env.SCRIPTED_AGENT_START_MCP) await startMcpServers(params.mcpServers ?? [], env.SCRIPTED_AGENT_START_MCP);
        const resume = params._meta?.claudeCode?.options?.resume;
        const sessionId = typeof resume === 'string' && resume ? resume : env.SCRIPTED_AGENT_SESSION_ID || randomUUID();
        this.sessions.set(sessionId, { abort: null });
        if (env.SCRIPTED_AGENT_EXIT_AFTER_NEW_SESSION !== undefined) {
            // After the answer has gone out through stdout.
            setTimeout(() => process.stdout.write('', () => process.exit(Number(env.SCRIPTED_AGENT_EXIT_AFTER_NEW_SESSION))), 50);
        }
        return {
            sessionId,
            modes: {
                currentModeId: 'default',
                availableModes: [
                    { id: 'default', name: 'Default' },
                    { id: 'plan', name: 'Plan' },
                ],
            },
        };
    }

    async authenticate() {
        return {};
    }

    async setSessionMode() {
        return {};
    }

    async cancel(params) {
        this.sessions.get(params.sessionId)?.abort?.abort();
    }

    async prompt(params) {
        const session = this.sessions.get(params.sessionId);
        // Same error as the real adapter gives.
        if (!session) throw RequestError.internalError({ details: 'Session not found' });
        const abort = new AbortController();
        session.abort = abort;
        try {
            return await this.#run(params, abort.signal);
        } finally {
            if (session.abort === abort) session.abort = null;
        }
    }

    #update(params, update) {
        const notification = { sessionId: params.sessionId, update };
        if (echoMeta && params._meta) notification._meta = params._meta;
        return this.connection.sessionUpdate(notification);
    }

    #chunk(params, text) {
        return this.#update(params, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });
    }

    async #run(params, signal) {
        const first = params.prompt.find((b) => b.type === 'text');
        const text = (first?.text ?? '').trim();
        const colon = text.indexOf(':');
        const verb = colon >= 0 ? text.slice(0, colon) : text;
        const arg = colon >= 0 ? text.slice(colon + 1) : '';
        const endTurn = { stopReason: 'end_turn' };

        switch (verb) {
            case 'echo':
                await this.#echo(params, arg);
                return endTurn;
            case 'chunks':
                for (let i = 1; i <= Number(arg); i++) await this.#chunk(params, `chunk ${i}\n`);
                return endTurn;
            case 'permission':
                await this.#permission(params, arg);
                return endTurn;
            case 'slow': {
                // "slow:N" ticks N times; "slow:N:MS" also takes MS to answer a cancel.
                const [n, cancelDelay] = arg.split(':').map(Number);
                const cancelled = async () => {
                    if (cancelDelay) await sleep(cancelDelay);
                    return { stopReason: 'cancelled' };
                };
                for (let i = 1; i <= n; i++) {
                    if (signal.aborted) return cancelled();
                    await this.#chunk(params, `tick ${i}\n`);
                    await Promise.race([sleep(tickMs), onAbort(signal)]);
                }
                return signal.aborted ? cancelled() : endTurn;
            }
            case 'fail': {
                const m = /^(-?\d+):([\s\S]*)$/.exec(arg);
                if (!m) throw new RequestError(-32603, `bad fail command: ${arg}`);
                throw new RequestError(Number(m[1]), m[2]);
            }
            case 'crash':
                await this.#chunk(params, 'about to crash\n');
                process.exit(arg === '' ? 1 : Number(arg));
                break;
            case 'tool':
                await this.#toolSequence(params);
                return endTurn;
            case 'flood': {
                const [count, bytes] = arg.split(':').map(Number);
                const pending = [];
                for (let i = 1; i <= count; i++) {
                    const body = bytes > 0 ? 'x'.repeat(bytes) : `flood ${i}\n`;
                    pending.push(this.#chunk(params, body));
                    if (pending.length >= 1000) await Promise.all(pending.splice(0));
                }
                await Promise.all(pending);
                return endTurn;
            }
            case 'stop':
                await this.#chunk(params, 'stopping\n');
                return { stopReason: arg };
            case 'overlong': {
                await new Promise((resolve) => process.stdout.write('x'.repeat(Number(arg)) + '\n', resolve));
                for (let i = 1; !signal.aborted; i++) {
                    await this.#chunk(params, `after ${i}\n`);
                    await Promise.race([sleep(tickMs), onAbort(signal)]);
                }
                return { stopReason: 'cancelled' };
            }
            case 'hang':
                return new Promise(() => {});
            case 'cancel_error': {
                const m = /^(-?\d+):([\s\S]*)$/.exec(arg);
                await onAbort(signal);
                throw new RequestError(m ? Number(m[1]) : -32603, m ? m[2] : 'cancelled with error');
            }
            case 'notify': {
                const parsed = JSON.parse(arg);
                const list = Array.isArray(parsed) ? parsed : [parsed];
                for (const n of list) await this.connection.extNotification(n.method, n.params);
                await this.#chunk(params, `notified ${list.length}\n`);
                return endTurn;
            }
            case 'stderr':
                process.stderr.write(arg + '\n');
                return endTurn;
            case 'env':
                for (const name of arg.split(',')) process.stderr.write(`${name}=${env[name] ?? ''}\n`);
                return endTurn;
            case 'stderr_flood': {
                const [count, bytes] = arg.split(':').map(Number);
                const line = 'e'.repeat(bytes) + '\n';
                for (let i = 0; i < count; i++) {
                    if (!process.stderr.write(line)) await new Promise((r) => process.stderr.once('drain', r));
                }
                await new Promise((r) => process.stderr.write('flood end\n', r));
                return endTurn;
            }
            case 'child': {
                const child = spawn('sleep', ['1000'], { stdio: 'ignore' });
                child.unref();
                await this.#chunk(params, `child pid ${child.pid}\n`);
                return endTurn;
            }
            default:
                await this.#echo(params, text);
                return endTurn;
        }
    }

    async #echo(params, text) {
        const parts = text.split(/(?<=\s)/).filter(Boolean);
        for (const part of parts.length ? parts : ['']) await this.#chunk(params, part);
    }

    async #permission(params, arg) {
        const kinds = arg.split(',').map((k) => k.trim()).filter(Boolean);
        const options = kinds.map((kind, i) => ({ optionId: `opt-${i}-${kind}`, name: kind, kind }));
        const toolCall = { toolCallId: `perm-${randomUUID()}`, title: 'Scripted permission check', kind: 'execute', status: 'pending' };
        await this.#update(params, { sessionUpdate: 'tool_call', ...toolCall });
        let report;
        try {
            const answer = await this.connection.requestPermission({ sessionId: params.sessionId, toolCall, options });
            const outcome = answer?.outcome;
            report = outcome?.outcome === 'selected' ? `selected ${outcome.optionId}` : String(outcome?.outcome);
            report = `permission outcome: ${report}`;
        } catch (err) {
            report = `permission error: ${err?.code} ${err?.message}`;
        }
        await this.#chunk(params, report);
    }

    async #toolSequence(params) {
        const toolCallId = `tool-${randomUUID()}`;
        await this.#update(params, {
            sessionUpdate: 'tool_call',
            toolCallId,
            title: 'List files',
            kind: 'execute',
            status: 'pending',
            rawInput: { command: 'ls' },
        });
        await this.#update(params, { sessionUpdate: 'tool_call_update', toolCallId, status: 'in_progress' });
        await this.#update(params, {
            sessionUpdate: 'tool_call_update',
            toolCallId,
            status: 'completed',
            content: [{ type: 'content', content: { type: 'text', text: 'a.txt\nb.txt\n' } }],
            rawOutput: 'a.txt\nb.txt\n',
        });
        await this.#update(params, {
            sessionUpdate: 'plan',
            entries: [
                { content: 'List the files', priority: 'high', status: 'completed' },
                { content: 'Report back', priority: 'medium', status: 'in_progress' },
            ],
        });
        await this.#update(params, {
            sessionUpdate: 'available_commands_update',
            availableCommands: [
                { name: 'compact', description: 'Compact the conversation', input: { hint: '[instructions]' } },
                { name: 'review', description: 'Review the changes' },
            ],
        });
        await this.#update(params, { sessionUpdate: 'current_mode_update', currentModeId: 'plan' });
        await this.#chunk(params, 'tool done\n');
    }
}

function onAbort(signal) {
    if (signal.aborted) return Promise.resolve();
    return new Promise((resolve) => signal.addEventListener('abort', () => resolve(), { once: true }));
}

if (env.SCRIPTED_AGENT_IGNORE_SIGTERM === '1') process.on('SIGTERM', () => {});
function serve() {
    const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
    // Log what arrives before the SDK validates or dispatches it.
    const logged = {
        readable: stream.readable.pipeThrough(
            new TransformStream({
                transform(message, controller) {
                    logIncoming(message);
                    controller.enqueue(message);
                },
            }),
        ),
        writable: stream.writable,
    };
    const connection = new AgentSideConnection((conn) => new ScriptedAgent(conn), logged);
    process.stderr.write(`scripted-agent: started pid=${process.pid}\n`);
    connection.closed.then(() => {
        if (env.SCRIPTED_AGENT_IGNORE_EOF !== '1') process.exit(0);
    });
    if (env.SCRIPTED_AGENT_IGNORE_EOF === '1') setInterval(() => {}, 1 << 30);
}

if (env.SCRIPTED_AGENT_START_STDERR !== undefined) process.stderr.write(`${env.SCRIPTED_AGENT_START_STDERR}\n`);
if (env.SCRIPTED_AGENT_EXIT_AT_START !== undefined) {
    process.stderr.write('scripted-agent: exiting at start\n', () => process.exit(Number(env.SCRIPTED_AGENT_EXIT_AT_START)));
} else {
    serve();
}
