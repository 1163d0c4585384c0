// The ES module face of index.js: one implementation, two ways to load it.
import sdk from './index.js';

export const {
  VERSION,
  LAUNCHER_NAME,
  UPDATER_NAME,
  MAX_HANDOVERS,
  LOCK_WAIT_MS,
  Outcome,
  Decision,
  ErrorCode,
  UpdateError,
  stage,
  handOver,
  lastOutcome,
  retryDecision,
  installDirOfThisLauncher,
} = sdk;
export default sdk;
