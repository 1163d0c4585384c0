// A launcher's update step in Node.js: stage a downloaded build as Launcher.bin beside the
// launcher, start the updater so that it outlives this process, and exit. The updater then ends
// this launcher if it still runs, swaps the build in and starts it.
//
//   node launcher.js INSTALL_DIR DOWNLOADED_BUILD SHA256 [LOG_FILE]
//   node launcher.js INSTALL_DIR DOWNLOADED_BUILD --no-checksum   (trying it out only)
//
// With LOG_FILE, the updater's result lines are appended to it.
//
// INSTALL_DIR is the directory of the launcher executable and the updater. A launcher that is
// the Node.js runtime itself under the launcher's name (a packaged launcher) can take
// path.dirname(process.execPath) instead; see installDirOfThisLauncher.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync, spawn } = require('child_process');

const windows = process.platform === 'win32';
const launcherName = 'Korvanix Launcher 2.0.exe';
// How long the update lock is waited for, as the updater waits for it.
const lockWaitSeconds = 5;
// How long a rename refused by a sharing violation is tried again: anti-malware scanners hold a
// fresh file open for a moment.
const sharingRetryMs = 5000;

// The install directory when this process is the launcher: the runtime under the launcher's
// name. Anything else (node itself, run as `node launcher.js`) has no install directory of its
// own, and null is returned.
function installDirOfThisLauncher() {
  return path.basename(process.execPath) === launcherName ? path.dirname(process.execPath) : null;
}

function removeIfThere(file) {
  try {
    fs.unlinkSync(file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

// fs.renameSync, tried again while Windows refuses it for a file another process holds open.
function renameRetrying(from, to) {
  const deadline = Date.now() + sharingRetryMs;
  for (;;) {
    try {
      fs.renameSync(from, to);
      return;
    } catch (e) {
      if (!windows || !['EACCES', 'EBUSY', 'EPERM'].includes(e.code) || Date.now() >= deadline) {
        throw e;
      }
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
    }
  }
}

// Writes the build under a name of its own, checks it against `sha256`, puts it on disk, and only
// then gives it the staged name: the updater never sees a torn or unchecked build. A temporary
// file an earlier attempt left is removed first, unless it is `downloaded` itself.
// `{ check: false }` skips the checksum, for trying the updater out only.
function stageBuild(installDir, downloaded, sha256, { check = true } = {}) {
  if (check && !sha256) {
    throw new Error('no checksum for the download: pass one, or { check: false } on purpose');
  }
  installDir = path.resolve(installDir);
  // On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
  // execute bits, and a file keeps those of the name it was created under.
  const temporary = path.join(installDir, windows ? 'Launcher.bin.part' : 'Launcher.bin.part.exe');
  const staged = path.join(installDir, 'Launcher.bin');
  // A download made under the temporary name itself, as the docs suggest, is used where it is.
  const inPlace = path.resolve(downloaded) === temporary;
  if (!inPlace) removeIfThere(temporary);
  try {
    if (!inPlace) fs.copyFileSync(downloaded, temporary);
    if (check) {
      const digest = crypto.createHash('sha256').update(fs.readFileSync(temporary)).digest('hex');
      if (digest !== sha256.trim().toLowerCase()) {
        throw new Error('the download does not match its checksum');
      }
    }
    const fd = fs.openSync(temporary, 'r+');
    try {
      fs.fsyncSync(fd);  // FlushFileBuffers on Windows
    } finally {
      fs.closeSync(fd);
    }
    if (windows) {
      // Node has no named mutex: the rename is atomic, and the updater refuses a file still open
      // for writing.
      renameRetrying(temporary, staged);
      return;
    }
    fs.chmodSync(temporary, 0o755);
    // The update lock: flock(1) on the directory, waited for at most 5 s, around the rename only.
    execFileSync('flock', ['-w', String(lockWaitSeconds), installDir, 'mv', '-T', temporary,
                           staged]);
    const dir = fs.openSync(installDir, 'r');
    try {
      fs.fsyncSync(dir);
    } finally {
      fs.closeSync(dir);
    }
  } finally {
    removeIfThere(temporary);
  }
}

// Outside this launcher's job (Windows) and session (Linux), with no pipe of ours: the updater
// ends this process, and nothing that ends with it may take the updater or the new build along.
// A plain Node.js launcher's environment is its own; one that a wrapper started with variables
// of the wrapper's own removes them from `env` first. `onStarted` is called once the updater
// runs, `onError` when it could not be started (a missing updater, no right to run it). With
// `log`, the updater's result lines are appended to that file, for reading in the field.
function startUpdater(installDir, { onStarted = () => {}, onError = () => {}, log = null } = {}) {
  installDir = path.resolve(installDir);
  const updater = path.join(installDir, windows ? 'update.exe' : 'update');
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  try {
    const child = spawn(updater, [], {
      cwd: installDir,
      detached: true,
      stdio: ['ignore', out, 'ignore'],
      windowsHide: true,
      env: process.env,
    });
    child.on('spawn', onStarted);
    child.on('error', onError);
    child.unref();
    return child;
  } finally {
    if (log) fs.closeSync(out);
  }
}

module.exports = { installDirOfThisLauncher, stageBuild, startUpdater };

if (require.main === module) {
  const args = process.argv.slice(2);
  if (args.length !== 3 && args.length !== 4) {
    console.error(
        'usage: node launcher.js INSTALL_DIR DOWNLOADED_BUILD SHA256|--no-checksum [LOG_FILE]');
    process.exit(2);
  }
  const [installDir, downloaded, checksum, log = null] = args;
  const check = checksum !== '--no-checksum';
  try {
    stageBuild(installDir, downloaded, check ? checksum : null, { check });
  } catch (e) {
    console.error(`launcher: the build was not staged: ${e.message}`);
    process.exit(1);
  }
  // Exit only once the updater has started: a process that ends at once may take a child it has
  // just created along before the child is on its own.
  startUpdater(installDir, {
    log,
    onStarted: () => process.exit(0),
    onError: (e) => {
      console.error(`launcher: the updater was not started: ${e.message}`);
      process.exit(1);
    },
  });
}
