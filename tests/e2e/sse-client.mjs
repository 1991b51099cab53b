#!/usr/bin/env node
// A real EventSource client: prints one JSON line per event, {"event": name, "data": text}, and
// {"open": status} / {"end": message} around them. Never reconnects: the first error ends it.
//
//   node sse-client.mjs <url> [comma-separated event names to listen for]
import { EventSource } from '../peers/node_modules/eventsource/dist/index.js';

const DEFAULT_NAMES = [
    'ping', 'prompt_start', 'end_turn', 'cancelled', 'max_tokens', 'max_turn_requests', 'refusal',
    'agent_message_chunk', 'agent_thought_chunk', 'user_message_chunk', 'tool_call',
    'tool_call_update', 'plan', 'available_commands_update', 'current_mode_update',
    'unknown_update', 'message',
];
const [url, names] = process.argv.slice(2);
const listen = names ? names.split(',') : DEFAULT_NAMES;
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const source = new EventSource(url);
source.onopen = () => print({ open: true });
for (const name of listen.filter((n) => n !== 'error')) source.addEventListener(name, (e) => print({ event: e.type, data: e.data }));
source.onerror = (e) => {
    // A prompt failure is an event named "error" too; it carries data, a broken stream does not.
    if (typeof e.data === 'string') {
        print({ event: 'error', data: e.data });
        return;
    }
    print({ end: e.message ?? 'closed' });
    source.close();
    process.exit(0);
};
process.on('SIGTERM', () => {
    source.close();
    process.exit(0);
});
