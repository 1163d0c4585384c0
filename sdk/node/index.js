// The launcher's half of an update, for Node.js: stage a downloaded build, hand over to the
// updater, read on the next start what the last run did, and decide whether to try a staged build
// again. Node's own modules only. See docs/sdk-node.md.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync, spawn } = require('child_process');

// The updater's version this library goes with (CMakeLists.txt's project(); checked by sdk_versions).
const VERSION = '2.0.1.0';
const windows = process.platform === 'win32';

const LAUNCHER_NAME = 'Korvanix Launcher 2.0.exe';
const UPDATER_NAME = windows ? 'update.exe' : 'update';
// The names this library keeps in the install, beside the updater's own.
const STAGED = 'Launcher.bin';
// On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
// execute bits, and a file keeps those of the name it was created under.
const STAGING = windows ? 'Launcher.bin.part' : 'Launcher.bin.part.exe';
const NOTE = 'Launcher.bin.version';
const RESULT = 'Launcher.bin.result';
const MARKER = 'done';
// The updater waits this long for the update lock; staging waits as long by default.
const LOCK_WAIT_MS = 5000;
// A staged build is handed over at most this many times before it is downloaded again.
const MAX_HANDOVERS = 3;
// How long a rename refused by a sharing violation is tried again (Windows): anti-malware
// scanners hold a fresh file open for a moment.
const SHARING_RETRY_MS = 5000;

const Outcome = Object.freeze({
  APPLIED: 'applied',
  REFUSED: 'refused',
  PUT_BACK: 'put-back',
  NOT_RUN: 'not-run',
  NOTHING_STAGED: 'nothing-staged',
});
const Decision = Object.freeze({ HAND_OVER: 'hand-over', DOWNLOAD: 'download' });
const ErrorCode = Object.freeze({
  BAD_ARGUMENT: 'BAD_ARGUMENT',
  CHECKSUM_MISMATCH: 'CHECKSUM_MISMATCH',
  LOCK_TIMEOUT: 'LOCK_TIMEOUT',
  NO_SPACE: 'NO_SPACE',
  UPDATER_MISSING: 'UPDATER_MISSING',
  NOT_STARTED: 'NOT_STARTED',
  IO: 'IO',
});

class UpdateError extends Error {
  constructor(code, message, cause) {
    super(message);
    this.name = 'UpdateError';
    this.code = code;
    if (cause !== undefined) this.cause = cause;
  }
}

function fromSystem(e, what) {
  if (e instanceof UpdateError) return e;
  const code = ['ENOSPC', 'EDQUOT'].includes(e.code) ? ErrorCode.NO_SPACE : ErrorCode.IO;
  return new UpdateError(code, `${what}: ${e.message}`, e);
}

function removeIfThere(file) {
  try {
    fs.unlinkSync(file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

function exists(file) {
  try {
    fs.statSync(file);
    return true;
  } catch (e) {
    return false;
  }
}

function syncFile(file) {
  const fd = fs.openSync(file, 'r+');
  try {
    fs.fsyncSync(fd); // FlushFileBuffers on Windows
  } finally {
    fs.closeSync(fd);
  }
}

function syncDir(dir) {
  if (windows) return; // a directory cannot be opened for a flush there
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// fs.renameSync, tried again while Windows refuses it for a file another process holds open.
function renameRetrying(from, to) {
  const deadline = Date.now() + SHARING_RETRY_MS;
  for (;;) {
    try {
      fs.renameSync(from, to);
      return;
    } catch (e) {
      if (!windows || !['EACCES', 'EBUSY', 'EPERM'].includes(e.code) || Date.now() >= deadline) {
        throw e;
      }
      sleepMs(100);
    }
  }
}

// Linux: runs `args` (a command and its arguments) under the install's update lock: flock(1) on
// the directory itself, waited for at most `waitMs`, held for the command only.
const lockBusy = 75;
function underLock(installDir, waitMs, args) {
  try {
    execFileSync('flock', ['-w', String(waitMs / 1000), '-E', String(lockBusy), installDir, ...args],
                 { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    if (e.status === lockBusy) {
      throw new UpdateError(ErrorCode.LOCK_TIMEOUT,
                            `another update held the install's lock past ${waitMs} ms`);
    }
    const said = e.stderr ? e.stderr.toString().trim() : e.message;
    const code = /No space|quota/i.test(said) ? ErrorCode.NO_SPACE : ErrorCode.IO;
    throw new UpdateError(code, `${args.join(' ')}: ${said}`, e);
  }
}

// The addon that takes the update lock on Windows (win32/lock.c), loaded once: from the package's
// win32/ARCH/, or from beside the executable (a single executable application ships it there).
const LOCK_ADDON = 'korvanix_update_lock.node';
let lockAddon = null;
function windowsLockAddon() {
  if (lockAddon) return lockAddon;
  const places = [path.join(__dirname, 'win32', process.arch, LOCK_ADDON),
                  path.join(path.dirname(process.execPath), LOCK_ADDON)];
  const said = [];
  for (const file of places.filter(exists)) {
    try {
      const module = { exports: {} };
      process.dlopen(module, file);
      if (typeof module.exports.take === 'function') return (lockAddon = module.exports);
      said.push(`${file}: this executable gives no Node-API`);
    } catch (e) {
      said.push(`${file}: ${e.message}`);
    }
  }
  throw new UpdateError(ErrorCode.IO, `the update lock cannot be taken: ${
    said.length ? said.join('; ') : `no ${LOCK_ADDON} in ${places.map(path.dirname).join(' or ')}`}`);
}

// Windows: runs `step` under the install's update lock, the named mutex the updater waits for,
// named as it names it from the directory's volume serial number and file index, waited for at
// most `waitMs`, held by this thread for the step only.
function underWindowsLock(installDir, waitMs, step) {
  const addon = windowsLockAddon();
  const id = fs.statSync(installDir, { bigint: true });
  const hex = (n, digits) => n.toString(16).padStart(digits, '0');
  const handle = addon.take(
    `Global\\Korvanix Launcher 2.0 update ${hex(id.dev & 0xffffffffn, 8)}-${hex(id.ino, 16)}`, waitMs);
  if (handle === 0) {
    throw new UpdateError(ErrorCode.LOCK_TIMEOUT,
                          `another update held the install's lock past ${waitMs} ms`);
  }
  try {
    step();
  } finally {
    addon.release(handle);
  }
}

function hashFile(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const block = Buffer.allocUnsafe(1 << 20);
    for (let n; (n = fs.readSync(fd, block, 0, block.length, null)) > 0;) {
      hash.update(block.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

// Copies `from` to `to` (created, or truncated), the bytes written hashed as they go.
function copyHashing(from, to) {
  const hash = crypto.createHash('sha256');
  const input = fs.openSync(from, 'r');
  try {
    const output = fs.openSync(to, 'w', 0o755);
    try {
      const block = Buffer.allocUnsafe(1 << 20);
      for (let n; (n = fs.readSync(input, block, 0, block.length, null)) > 0;) {
        for (let at = 0; at < n;) at += fs.writeSync(output, block, at, n - at);
        hash.update(block.subarray(0, n));
      }
      fs.fsyncSync(output);
    } finally {
      fs.closeSync(output);
    }
  } finally {
    fs.closeSync(input);
  }
  return hash.digest('hex');
}

function readNote(installDir) {
  let text;
  try {
    text = fs.readFileSync(path.join(installDir, NOTE), 'utf8');
  } catch (e) {
    return null;
  }
  const [version = '', sha256 = '', handovers = '0'] = text.split(/\r?\n/);
  if (!version) return null;
  return { version, sha256, handovers: Number.parseInt(handovers, 10) || 0 };
}

// The note written whole under a name of its own and renamed over the old one.
function writeNote(installDir, note) {
  const file = path.join(installDir, NOTE);
  const part = file + '.part';
  try {
    fs.writeFileSync(part, `${note.version}\n${note.sha256}\n${note.handovers}\n`);
    syncFile(part);
    renameRetrying(part, file);
  } catch (e) {
    removeIfThere(part);
    throw e;
  }
}

function resultLines(installDir) {
  let text;
  try {
    text = fs.readFileSync(path.join(installDir, RESULT), 'latin1');
  } catch (e) {
    return [];
  }
  return text.split(/\r?\n/).filter((line) => line !== '');
}

// Takes the staged build away, under the lock, with this library's notes of it.
function unstage(installDir, lockWaitMs) {
  const staged = path.join(installDir, STAGED);
  if (windows) {
    if (exists(staged)) underWindowsLock(installDir, lockWaitMs, () => removeIfThere(staged));
  } else if (exists(staged)) {
    underLock(installDir, lockWaitMs, ['rm', '-f', '--', staged]);
  }
  removeIfThere(path.join(installDir, NOTE));
  removeIfThere(path.join(installDir, RESULT));
  syncDir(installDir);
}

function checkInstallDir(installDir) {
  if (typeof installDir !== 'string' || installDir === '') {
    throw new UpdateError(ErrorCode.BAD_ARGUMENT, 'no install directory');
  }
  const dir = path.resolve(installDir);
  let st;
  try {
    st = fs.statSync(dir);
  } catch (e) {
    throw new UpdateError(ErrorCode.BAD_ARGUMENT, `no install directory at ${dir}`, e);
  }
  if (!st.isDirectory()) throw new UpdateError(ErrorCode.BAD_ARGUMENT, `${dir} is no directory`);
  return dir;
}

// Stages `downloaded` as the install's next build, as version `version`. Its SHA-256 is checked
// before anything is written to the install, and again on the copy, which is made under a name
// of its own, flushed, and renamed onto Launcher.bin under the update lock. Throws an
// UpdateError; then no build of this call is staged, and a build staged before stays as it was.
function stage(installDir, downloaded, { sha256, version, lockWaitMs = LOCK_WAIT_MS } = {}) {
  const dir = checkInstallDir(installDir);
  if (typeof sha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(sha256.trim())) {
    throw new UpdateError(ErrorCode.BAD_ARGUMENT, 'sha256 must be 64 hexadecimal digits');
  }
  if (typeof version !== 'string' || version === '' || /[\r\n]/.test(version)) {
    throw new UpdateError(ErrorCode.BAD_ARGUMENT, 'version must be one non-empty line');
  }
  const want = sha256.trim().toLowerCase();
  const temporary = path.join(dir, STAGING);
  const staged = path.join(dir, STAGED);
  const inPlace = path.resolve(downloaded) === temporary;
  let renamed = false;
  try {
    if (!inPlace) {
      let got;
      try {
        got = hashFile(downloaded);
      } catch (e) {
        throw new UpdateError(ErrorCode.BAD_ARGUMENT, `the download: ${e.message}`, e);
      }
      if (got !== want) {
        throw new UpdateError(ErrorCode.CHECKSUM_MISMATCH,
                              `the download's SHA-256 is ${got}, not ${want}`);
      }
      removeIfThere(temporary);
    }
    const got = inPlace ? hashFile(temporary) : copyHashing(downloaded, temporary);
    if (got !== want) {
      throw new UpdateError(ErrorCode.CHECKSUM_MISMATCH,
                            `the staged copy's SHA-256 is ${got}, not ${want}`);
    }
    syncFile(temporary);
    if (windows) {
      underWindowsLock(dir, lockWaitMs, () => renameRetrying(temporary, staged));
    } else {
      fs.chmodSync(temporary, 0o755);
      underLock(dir, lockWaitMs, ['mv', '-T', '--', temporary, staged]);
    }
    renamed = true;
    writeNote(dir, { version, sha256: want, handovers: 0 });
    removeIfThere(path.join(dir, RESULT));
    syncDir(dir);
  } catch (e) {
    const error = fromSystem(e, 'staging');
    try {
      removeIfThere(temporary);
      if (renamed) unstage(dir, lockWaitMs);
    } catch (ignored) {
      // The first failure is the one to report.
    }
    throw error;
  }
}

// Starts the updater in the install directory, outside this launcher's session (Linux) or
// detached from its console (Windows), with no handle of this process but its result file as
// its output, and the environment `env` (this process's by default). Resolves once it runs; the
// launcher then exits, or the updater ends it. Rejects with an UpdateError (UPDATER_MISSING,
// NOT_STARTED), and then takes away the build staged for it.
function handOver(installDir, { env = process.env, lockWaitMs = LOCK_WAIT_MS } = {}) {
  return new Promise((resolve, reject) => {
    let dir;
    try {
      dir = checkInstallDir(installDir);
    } catch (e) {
      reject(e);
      return;
    }
    const fail = (error) => {
      try {
        unstage(dir, lockWaitMs);
      } catch (ignored) {
        // The failure to start is the one to report.
      }
      reject(error);
    };
    const updater = path.join(dir, UPDATER_NAME);
    if (!exists(updater)) {
      fail(new UpdateError(ErrorCode.UPDATER_MISSING, `no updater at ${updater}`));
      return;
    }
    let out;
    try {
      const note = readNote(dir);
      if (note && exists(path.join(dir, STAGED))) {
        writeNote(dir, { ...note, handovers: note.handovers + 1 });
      }
      out = fs.openSync(path.join(dir, RESULT), 'w');
    } catch (e) {
      fail(fromSystem(e, 'the result file'));
      return;
    }
    let child;
    try {
      child = spawn(updater, [], {
        cwd: dir,
        detached: true,
        stdio: ['ignore', out, 'ignore'],
        windowsHide: true,
        env,
      });
    } catch (e) {
      fail(new UpdateError(ErrorCode.NOT_STARTED, `the updater: ${e.message}`, e));
      return;
    } finally {
      fs.closeSync(out);
    }
    child.once('spawn', () => {
      child.unref();
      resolve();
    });
    child.once('error', (e) => {
      const code = e.code === 'ENOENT' ? ErrorCode.UPDATER_MISSING : ErrorCode.NOT_STARTED;
      fail(new UpdateError(code, `the updater: ${e.message}`, e));
    });
  });
}

// What the last run did, for a launcher at its start that runs version `ownVersion`: read from
// the note of the staged version, the updater's result lines (either line ending) and whether a
// build is still staged. Removes `done`, and the notes of a build applied or taken away.
function lastOutcome(installDir, ownVersion) {
  const dir = checkInstallDir(installDir);
  if (typeof ownVersion !== 'string' || ownVersion === '') {
    throw new UpdateError(ErrorCode.BAD_ARGUMENT, 'ownVersion must be a non-empty string');
  }
  const note = readNote(dir);
  const updaterOutput = resultLines(dir);
  const stillStaged = exists(path.join(dir, STAGED));
  let outcome;
  try {
    removeIfThere(path.join(dir, MARKER));
    if (!note) {
      outcome = Outcome.NOTHING_STAGED;
    } else if (note.version === ownVersion || !stillStaged) {
      outcome = note.version === ownVersion ? Outcome.APPLIED : Outcome.NOTHING_STAGED;
      removeIfThere(path.join(dir, NOTE));
      removeIfThere(path.join(dir, RESULT));
    } else if (note.handovers === 0 || !['0', '-1'].includes(updaterOutput[0])) {
      outcome = Outcome.NOT_RUN;
    } else if (updaterOutput[0] === '0') {
      outcome = Outcome.PUT_BACK;
    } else {
      outcome = Outcome.REFUSED;
    }
  } catch (e) {
    throw fromSystem(e, 'reading the last outcome');
  }
  return { outcome, stagedVersion: note ? note.version : null, updaterOutput };
}

// Whether the staged build is to be handed over again: yes while it still matches the checksum
// it was staged with and has been handed over fewer than three times. Otherwise it is taken away
// (under the lock) and the answer is to download again.
function retryDecision(installDir, { lockWaitMs = LOCK_WAIT_MS } = {}) {
  const dir = checkInstallDir(installDir);
  const note = readNote(dir);
  const staged = path.join(dir, STAGED);
  try {
    if (note && exists(staged) && note.handovers < MAX_HANDOVERS && hashFile(staged) === note.sha256) {
      return Decision.HAND_OVER;
    }
    unstage(dir, lockWaitMs);
  } catch (e) {
    throw fromSystem(e, 'the retry decision');
  }
  return Decision.DOWNLOAD;
}

// The install directory when this process is the launcher itself (the runtime under the
// launcher's name, or a single executable application); null otherwise.
function installDirOfThisLauncher() {
  return path.basename(process.execPath) === LAUNCHER_NAME ? path.dirname(process.execPath) : null;
}

module.exports = {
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
};
