// Types of korvanix-update (index.js), a CommonJS module: require() gives these names, and an ES
// module's import gives them too, with module.exports as its default (index.mjs), as TypeScript
// gives an ES importer of a CommonJS module.

export declare const VERSION: string;
export declare const LAUNCHER_NAME: 'Korvanix Launcher 2.0.exe';
export declare const UPDATER_NAME: 'update' | 'update.exe';
export declare const MAX_HANDOVERS: number;
export declare const LOCK_WAIT_MS: number;

export declare const Outcome: {
  readonly APPLIED: 'applied';
  readonly REFUSED: 'refused';
  readonly PUT_BACK: 'put-back';
  readonly NOT_RUN: 'not-run';
  readonly NOTHING_STAGED: 'nothing-staged';
};
export type Outcome = (typeof Outcome)[keyof typeof Outcome];

export declare const Decision: { readonly HAND_OVER: 'hand-over'; readonly DOWNLOAD: 'download' };
export type Decision = (typeof Decision)[keyof typeof Decision];

export declare const ErrorCode: {
  readonly BAD_ARGUMENT: 'BAD_ARGUMENT';
  readonly CHECKSUM_MISMATCH: 'CHECKSUM_MISMATCH';
  readonly LOCK_TIMEOUT: 'LOCK_TIMEOUT';
  readonly NO_SPACE: 'NO_SPACE';
  readonly UPDATER_MISSING: 'UPDATER_MISSING';
  readonly NOT_STARTED: 'NOT_STARTED';
  readonly IO: 'IO';
};
export type ErrorCode = (typeof ErrorCode)[keyof typeof ErrorCode];

export declare class UpdateError extends Error {
  readonly code: ErrorCode;
  readonly cause?: unknown;
  constructor(code: ErrorCode, message: string, cause?: unknown);
}

export interface StageOptions {
  /** The download's SHA-256, 64 hexadecimal digits. */
  sha256: string;
  /** The version of the build being staged, as the build will know itself. */
  version: string;
  /** How long the update lock is waited for; 5000 (the updater's own wait) by default. */
  lockWaitMs?: number;
}
export declare function stage(installDir: string, downloaded: string, options: StageOptions): void;

export interface HandOverOptions {
  /** The updater's environment, which it hands the launcher it starts; process.env by default. */
  env?: NodeJS.ProcessEnv;
  lockWaitMs?: number;
}
export declare function handOver(installDir: string, options?: HandOverOptions): Promise<void>;

export interface LastOutcome {
  outcome: Outcome;
  /** The version last staged, or null where none was noted. */
  stagedVersion: string | null;
  /** The updater's result lines from the last hand-over, line endings removed. */
  updaterOutput: string[];
}
export declare function lastOutcome(installDir: string, ownVersion: string): LastOutcome;

export declare function retryDecision(installDir: string, options?: { lockWaitMs?: number }): Decision;

export declare function installDirOfThisLauncher(): string | null;
