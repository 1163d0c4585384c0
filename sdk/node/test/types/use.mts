// An ES module launcher in TypeScript: the default export and the named ones.
import sdk, { stage, handOver, lastOutcome, retryDecision, Outcome, UpdateError } from 'korvanix-update';
import type { LastOutcome, StageOptions } from 'korvanix-update';

const options: StageOptions = { sha256: 'ab'.repeat(32), version: '2.0' };
const last: LastOutcome = lastOutcome('.', '1.0');
if (last.outcome === Outcome.PUT_BACK) stage('.', '/tmp/download', options);
if (retryDecision('.') === sdk.Decision.HAND_OVER) await handOver('.');
const error: Error = new UpdateError(sdk.ErrorCode.IO, 'said');
console.log(error.message, sdk.installDirOfThisLauncher());
