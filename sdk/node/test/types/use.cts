// A CommonJS launcher in TypeScript, as an integrator writes one: every operation, each option
// and each field of what it returns.
import sdk = require('korvanix-update');
import { UpdateError, ErrorCode, Outcome, Decision } from 'korvanix-update';

const dir: string = sdk.installDirOfThisLauncher() ?? '.';
const last: sdk.LastOutcome = sdk.lastOutcome(dir, '1.0');
const applied: boolean = last.outcome === Outcome.APPLIED;
const lines: string[] = last.updaterOutput;
const staged: string | null = last.stagedVersion;
try {
  sdk.stage(dir, '/tmp/download', { sha256: 'ab'.repeat(32), version: '2.0', lockWaitMs: 100 });
} catch (e) {
  if (e instanceof UpdateError && e.code === ErrorCode.CHECKSUM_MISMATCH) console.log(e.message);
}
if (sdk.retryDecision(dir, { lockWaitMs: 100 }) === Decision.HAND_OVER) {
  const done: Promise<void> = sdk.handOver(dir, { env: process.env, lockWaitMs: 100 });
  done.then(() => process.exit(0));
}
const limits: number = sdk.MAX_HANDOVERS + sdk.LOCK_WAIT_MS;
const names: string = sdk.LAUNCHER_NAME + sdk.UPDATER_NAME + sdk.VERSION;
console.log(applied, lines, staged, limits, names);
