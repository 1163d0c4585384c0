// A launcher's update step in Node.js: stage a downloaded build as Launcher.bin beside the
// launcher, start the updater so that it outlives this process, and exit. The updater then ends
// this launcher if it still runs, swaps the build in and starts it.
//
//   node launcher.js DOWNLOADED_BUILD [SHA256]
//
// The install directory is the directory of the running executable (process.execPath), as it is
// for a packaged launcher.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync, spawn } = require('child_process');

const windows = process.platform === 'win32';

// Writes the build under a name of its own, checks it, puts it on disk, and only then gives it
// the staged name: the updater never sees a torn or unchecked build.
function stageBuild(installDir, downloaded, sha256) {
  // On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
  // execute bits, and a file keeps those of the name it was created under.
  const temporary = path.join(installDir, windows ? 'Launcher.bin.part' : 'Launcher.bin.part.exe');
  const staged = path.join(installDir, 'Launcher.bin');
  fs.copyFileSync(downloaded, temporary);
  const data = fs.readFileSync(temporary);
  if (sha256 && crypto.createHash('sha256').update(data).digest('hex') !== sha256.toLowerCase()) {
    fs.unlinkSync(temporary);
    throw new Error('the download does not match its checksum');
  }
  const fd = fs.openSync(temporary, 'r+');
  fs.fsyncSync(fd);  // FlushFileBuffers on Windows
  fs.closeSync(fd);
  if (windows) {
    // Node has no named mutex: the rename is atomic, and the updater refuses a file still open
    // for writing.
    fs.renameSync(temporary, staged);
    return;
  }
  fs.chmodSync(temporary, 0o755);
  // The update lock: flock(1) on the directory, waited for at most 5 s, around the rename only.
  execFileSync('flock', ['-w', '5', installDir, 'mv', '-T', temporary, staged]);
  const dir = fs.openSync(installDir, 'r');
  fs.fsyncSync(dir);
  fs.closeSync(dir);
}

// Outside this launcher's job (Windows) and session (Linux), with no pipe of ours: the updater
// ends this process, and nothing that ends with it may take the updater or the new build along.
function startUpdater(installDir) {
  const updater = path.join(installDir, windows ? 'update.exe' : 'update');
  const child = spawn(updater, [], {
    cwd: installDir,
    detached: true,
    stdio: 'ignore',
    windowsHide: true,
  });
  child.unref();
  return child;
}

module.exports = { stageBuild, startUpdater };

if (require.main === module) {
  const [downloaded, sha256] = process.argv.slice(2);
  const installDir = path.dirname(process.execPath);
  stageBuild(installDir, downloaded, sha256);
  // Exit only once the updater has started: a process that ends at once may take a child it has
  // just created along before the child is on its own.
  startUpdater(installDir).on('spawn', () => process.exit(0));
}
