// A launcher built on the library, for the tests: run by a copy of Node.js under the launcher's
// name in a scratch install, or bundled with the library into a single executable application,
// so that the updater ends and replaces the very process that staged the build. Its version is
// the line "KVX-VERSION=..." at the end of its own executable.
//   (no arguments)                                     what the updater starts (the single
//                                                      executable): the next-start check, its
//                                                      line appended to launcher.log
//   launcher.js start                                  the next-start check: prints the outcome
//   launcher.js update DOWNLOAD SHA256 VERSION [stay]  stages, hands over, then exits or stays
//   launcher.js retry                                  the retry decision, and the hand-over
// A failure prints "error=CODE" and exits 1.
'use strict';
const fs = require('fs');
const path = require('path');
// A single executable's bundle defines KUPD_BUNDLED_SDK before this file (sdk.test.js).
/* global KUPD_BUNDLED_SDK */
const sdk = typeof KUPD_BUNDLED_SDK !== 'undefined' ? KUPD_BUNDLED_SDK : require('..');

function ownVersion() {
  const fd = fs.openSync(process.execPath, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    const tail = Buffer.alloc(Math.min(64, size));
    fs.readSync(fd, tail, 0, tail.length, size - tail.length);
    const m = /KVX-VERSION=([^\n]+)\n$/.exec(tail.toString('latin1'));
    return m ? m[1] : '0';
  } finally {
    fs.closeSync(fd);
  }
}

async function main([what, ...args]) {
  const install = sdk.installDirOfThisLauncher();
  const lockWaitMs = Number(process.env.KUPD_LOCK_WAIT_MS || sdk.LOCK_WAIT_MS);
  if (what === undefined || what === 'start') {
    const last = sdk.lastOutcome(install, ownVersion());
    const line = `outcome=${last.outcome} staged=${last.stagedVersion} ` +
                 `output=${last.updaterOutput.join(',')}`;
    if (what) console.log(line);
    else fs.appendFileSync(path.join(install, 'launcher.log'), line + '\n');
  } else if (what === 'update') {
    const [download, sha256, version, stay] = args;
    sdk.stage(install, download, { sha256, version, lockWaitMs });
    await sdk.handOver(install);
    console.log('handed-over');
    if (stay) {
      await new Promise((resolve) => setTimeout(resolve, 30000));
      console.log('not-ended'); // the updater was to end this process
    }
  } else if (what === 'retry') {
    const decision = sdk.retryDecision(install, { lockWaitMs });
    console.log(`decision=${decision}`);
    if (decision === sdk.Decision.HAND_OVER) await sdk.handOver(install);
  }
}

main(process.argv.slice(2)).then(() => process.exit(0), (e) => {
  console.log(e instanceof sdk.UpdateError ? `error=${e.code}` : `crash=${e.stack}`);
  process.exit(1);
});
