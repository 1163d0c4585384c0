// A launcher's update step in Node.js, on the library (sdk/node, docs/sdk-node.md): stage a
// downloaded build as Launcher.bin beside the launcher, hand over to the updater, and exit. The
// updater then ends this launcher if it still runs, swaps the build in and starts it; its result
// lines are in Launcher.bin.result in the install.
//
//   node launcher.js INSTALL_DIR DOWNLOADED_BUILD SHA256 [VERSION]
//   node launcher.js INSTALL_DIR DOWNLOADED_BUILD --no-checksum   (trying it out only)
//
// INSTALL_DIR is the directory of the launcher executable and the updater; a launcher that is
// the Node.js runtime itself under the launcher's name takes ku.installDirOfThisLauncher().
// VERSION is the staged build's, which the new build compares with its own at its start
// (ku.lastOutcome). On Windows the library takes the update lock through its addon,
// korvanix_update_lock.node: the npm package carries it; run from this tree, put the one of
// node's architecture (build/mingw/ for ia32, build/mingw64/ for x64) beside the launcher.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const ku = require('../sdk/node');

// The two steps, as the real-client suite (tests/clients/node_client.js) calls them.
function stageBuild(installDir, downloaded, sha256, version = 'unversioned') {
  ku.stage(installDir, downloaded, { sha256, version });
}
function startUpdater(installDir) {
  return ku.handOver(installDir);
}

async function main(args) {
  if (args.length < 3 || args.length > 4) {
    console.error('usage: node launcher.js INSTALL_DIR DOWNLOADED_BUILD SHA256|--no-checksum [VERSION]');
    return 2;
  }
  const [installDir, downloaded, checksum, version = 'unversioned'] = args;
  // Trying it out only: the download's own checksum, which checks nothing.
  const sha256 = checksum !== '--no-checksum' ? checksum
    : fs.existsSync(downloaded) ? crypto.createHash('sha256').update(fs.readFileSync(downloaded)).digest('hex') : '';
  try {
    stageBuild(installDir, downloaded, sha256, version);
  } catch (e) {
    console.error(`launcher: the build was not staged (${e.code}): ${e.message}`);
    return 1;
  }
  try {
    await startUpdater(installDir);
  } catch (e) {
    console.error(`launcher: the updater was not started (${e.code}): ${e.message}`);
    return 1;
  }
  return 0;
}

module.exports = { installDirOfThisLauncher: ku.installDirOfThisLauncher, stageBuild, startUpdater };

if (require.main === module) main(process.argv.slice(2)).then((status) => process.exit(status));
