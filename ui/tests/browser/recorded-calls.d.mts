// Types of recorded-calls.mjs for the contract test.
export type RecordedCall = [cmd: string, args: Record<string, unknown>, outcome: 'answer' | 'reject', where: 'stack' | 'bare'];
export declare const RECORDED_CALLS: (ctx: { platform: string }) => RecordedCall[];
export declare const NOT_RECORDED: Record<string, string>;
