// A Node.js launcher for the real-client suite. It stages a build as the example launcher does,
// starts the updater one of the ways launchers do, and then stays running until the updater ends
// it, or exits at once.
//
//   node_client.js HOW stay|exit DOWNLOADED_BUILD
//
// Run as the launcher itself: node copied under the launcher's name into the install directory.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { exec, execFile, spawn } = require('child_process');
const { installDirOfThisLauncher, stageBuild, startUpdater } = require('../../examples/launcher.js');

const [how, mode, downloaded] = process.argv.slice(2);
const installDir = installDirOfThisLauncher();
const updater = path.join(installDir, process.platform === 'win32' ? 'update.exe' : 'update');
const cwd = installDir;
const ignore = () => {};

const checksum = crypto.createHash('sha256').update(fs.readFileSync(downloaded)).digest('hex');
stageBuild(installDir, downloaded, checksum);
const ways = {
  'example': () => startUpdater(installDir),
  'spawn': () => spawn(updater, [], { cwd }),
  'detached': () => spawn(updater, [], { cwd, detached: true }),
  'stdio-ignore': () => spawn(updater, [], { cwd, stdio: 'ignore' }),
  'stdio-inherit': () => spawn(updater, [], { cwd, stdio: 'inherit' }),
  'windowsHide': () => spawn(updater, [], { cwd, windowsHide: true }),
  'shell': () => spawn(`"${updater}"`, [], { cwd, shell: true }),
  'execFile': () => execFile(updater, [], { cwd }, ignore),
  'exec': () => exec(`"${updater}"`, { cwd }, ignore),
};
if (!(how in ways)) throw new Error(`no way ${how}`);
ways[how]();
if (mode === 'exit') process.exit(0);
setInterval(ignore, 1000);  // until the updater ends this launcher
