// The library against the real updater: a launcher built on it (launcher.js, run by a copy of
// Node.js under the launcher's name) stages a build, hands over, is ended by the updater, and on
// its next start tells the outcome; every failure names its code and leaves no staged build.
// Run by CTest in a PID namespace of its own (sdk/CMakeLists.txt), given
//   KUPD_UPDATER  the updater      KUPD_LOCKER    a program that holds the lock: PROG --lock DIR
//   KUPD_INJECTOR syscall_fault, to fail the updater's second move (put back); under Wine,
//                 win32_fault.exe, with win32_fault.dll beside it
//   KUPD_POSTJECT postject, which makes the single executable launcher (skipped without it)
//   KUPD_SEA_CACHE where that launcher is kept between runs, under the hash of what makes it
//   KUPD_WINE     wine, to run Node.js for Windows (KUPD_RUNTIME) as the launcher and update.exe
//                 under it; the cases that cannot run there skip, saying why
//   KUPD_LOCK_ADDON  under Wine, the library's lock addon (korvanix_update_lock.node), put beside
//                 the launcher in each install as a single executable ships it
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const test = require('node:test');
const sdk = require('..');

const wine = process.env.KUPD_WINE || null;
const LAUNCHER = path.join(__dirname, 'launcher.js');
const updater = process.env.KUPD_UPDATER;
const UPDATER_NAME = wine ? 'update.exe' : sdk.UPDATER_NAME;
// A path as the launcher takes it: under Wine, through its Z: drive.
const arg = (file) => (wine ? 'Z:' + file.replace(/\//g, '\\') : file);
const notUnderWine = (why) => (wine ? why : false);
// Under Wine every launch of a fresh copy of node.exe costs seconds: the cases whose code is the
// same as natively run natively only; applied and the updater missing run under Wine too.
const nativeOnly = notUnderWine('the same code as natively; run natively only, for its cost under Wine');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sdk-node-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');
const runtime = fs.readFileSync(process.env.KUPD_RUNTIME || process.execPath);
// A build of the launcher at `version`: the runtime, its version at its end.
const build = (version) => Buffer.concat([runtime, Buffer.from(`\nKVX-VERSION=${version}\n`)]);
const oldBuild = build('1.0');
const newBuild = build('2.0');
let installs = 0;

function download(name, data) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, data);
  return file;
}
const newDownload = download('new', newBuild);
// Where the build is never run, a small one serves.
const small = Buffer.from('a build that is never run\n');
const smallDownload = download('small', small);

function install() {
  const dir = path.join(scratch, `app${installs++}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, sdk.LAUNCHER_NAME), oldBuild, { mode: 0o755 });
  fs.copyFileSync(updater, path.join(dir, UPDATER_NAME));
  fs.chmodSync(path.join(dir, UPDATER_NAME), 0o755);
  if (wine) fs.copyFileSync(process.env.KUPD_LOCK_ADDON, path.join(dir, ADDON));
  return dir;
}

// The install's names, less the lock addon that ships beside the launcher under Wine.
const ADDON = 'korvanix_update_lock.node';
const names = (dir) => fs.readdirSync(dir).filter((n) => n !== ADDON).sort();
const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);

function waitFor(condition, seconds, what) {
  const deadline = Date.now() + seconds * 1000;
  while (!condition()) {
    assert.ok(Date.now() < deadline, `timed out: ${what}`);
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  }
}

// Runs the installed launcher with `args`; its one line of output.
function launch(dir, args, env = {}) {
  const exe = path.join(dir, sdk.LAUNCHER_NAME);
  const argv = wine ? [wine, exe, arg(LAUNCHER), ...args] : [exe, LAUNCHER, ...args];
  // A file, not a pipe: Node.js for Windows under Wine cannot write to a pipe (EBADF).
  const said = path.join(scratch, 'said');
  const out = fs.openSync(said, 'w');
  let r;
  try {
    r = spawnSync(argv[0], argv.slice(1), {
      cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', out, 'inherit'], timeout: 40000,
    });
  } finally {
    fs.closeSync(out);
  }
  const text = fs.readFileSync(said, 'utf8');
  return { out: text.replace(/\r/g, '').trim(), status: r.status, signal: r.signal };
}

// The launcher stayed after its hand-over, and the updater ended it (natively by SIGKILL): it
// never got to say "not-ended".
function ended(r) {
  assert.ok(['handed-over', ''].includes(r.out), `not ended by the updater: ${r.out}`);
  if (!wine) assert.equal(r.signal, 'SIGKILL');
}

// A launcher that exits once it has handed over may be ended by the updater first.
function handedOver(r) {
  assert.ok(['handed-over', 'decision=hand-over'].includes(r.out) || r.signal === 'SIGKILL' ||
            (wine && r.out === ''),
            `not handed over: ${r.out}`);
}

// A hand-over's run is over once it has made `done` and printed its two lines.
function runFinished(dir) {
  waitFor(() => fs.existsSync(path.join(dir, 'done')) &&
               (read(path.join(dir, 'Launcher.bin.result')) || '').toString().split('\n').length > 2,
          20, 'the updater run');
}

test('applied: the launcher is ended, the build swapped in, and the next start says so', () => {
  const dir = install();
  ended(launch(dir, ['update', arg(newDownload), sha(newBuild), '2.0', 'stay']));
  runFinished(dir);
  assert.ok(read(path.join(dir, sdk.LAUNCHER_NAME)).equals(newBuild));
  assert.ok(read(path.join(dir, 'Launcher.bk')).equals(oldBuild));
  assert.equal(launch(dir, ['start']).out, 'outcome=applied staged=2.0 output=0,0');
  assert.deepEqual(names(dir), [sdk.LAUNCHER_NAME, 'Launcher.bk', UPDATER_NAME]);
});

for (const [what, data] of [['a truncated build', newBuild.subarray(0, 4096)],
                            ['an error page', Buffer.from('<html><body>502 Bad Gateway</body></html>\n')]]) {
  test(`refused: ${what} stays staged, the old build runs, and is handed over again`,
       { skip: nativeOnly }, () => {
    const dir = install();
    ended(launch(dir, ['update', arg(download('bad', data)), sha(data), '2.0', 'stay']));
    runFinished(dir);
    assert.ok(read(path.join(dir, sdk.LAUNCHER_NAME)).equals(oldBuild));
    assert.equal(launch(dir, ['start']).out, 'outcome=refused staged=2.0 output=-1,-1');
    assert.equal(sdk.retryDecision(dir), sdk.Decision.HAND_OVER);
  });
}

const injector = process.env.KUPD_INJECTOR;
test('put back: a failed second move leaves the old build in place and the build staged',
     { skip: injector ? false : 'no fault injector (KUPD_INJECTOR): x86-64 only' }, () => {
  const dir = install();
  // The updater's second move fails, as on a volume that refuses it: the updater the library
  // starts is the injector, which runs the real one with that fault.
  let env = {};
  if (wine) {
    const real = path.join(scratch, 'update-real.exe');
    fs.copyFileSync(updater, real);
    fs.copyFileSync(injector, path.join(dir, UPDATER_NAME));
    fs.copyFileSync(path.join(path.dirname(injector), 'win32_fault.dll'),
                    path.join(dir, 'win32_fault.dll'));
    // The launcher hands its environment to the updater it starts.
    env = { WIN32_FAULT_PROGRAM: arg(real), WIN32_FAULT_FAULTS: 'MoveFileExA:2:error=5' };
  } else {
    const real = path.join(scratch, 'update-real');
    fs.copyFileSync(updater, real);
    fs.chmodSync(real, 0o755);
    fs.writeFileSync(path.join(dir, UPDATER_NAME),
                     `#!/bin/sh\nexec "${injector}" --fault=renameat2:1:error=5 -- "${real}"\n`,
                     { mode: 0o755 });
  }
  ended(launch(dir, ['update', arg(newDownload), sha(newBuild), '2.0', 'stay'], env));
  runFinished(dir);
  assert.ok(read(path.join(dir, sdk.LAUNCHER_NAME)).equals(oldBuild));
  assert.ok(read(path.join(dir, 'Launcher.bin')).equals(newBuild));
  assert.equal(launch(dir, ['start']).out, 'outcome=put-back staged=2.0 output=0,-1');
});

// The failures: each names its code, stages nothing and leaves the install as it was.
const failures = [
  ['the lock held', 'LOCK_TIMEOUT', (dir) => {
    // Its cwd outside the install, where it notes that it lingers once it holds the lock.
    const lingering = path.join(scratch, 'linger.log');
    fs.rmSync(lingering, { force: true });
    const locker = wine
      ? spawn(wine, [process.env.KUPD_LOCKER, '--lock', arg(dir)], { cwd: scratch, stdio: 'ignore' })
      : spawn(process.env.KUPD_LOCKER, ['--lock', dir], { cwd: scratch, stdio: 'ignore' });
    waitFor(() => fs.existsSync(lingering), 30, 'the lock taken');
    return () => locker.kill('SIGKILL');
  }],
  ['the updater missing', 'UPDATER_MISSING', (dir) => fs.rmSync(path.join(dir, UPDATER_NAME))],
  ['a checksum mismatch', 'CHECKSUM_MISMATCH', () => {}, sha('another build')],
];
for (const [what, code, arrange, sum = sha(small)] of failures) {
  const skip = code === 'CHECKSUM_MISMATCH' && nativeOnly;
  test(`${what}: ${code}, nothing staged, the install as it was`, { skip }, () => {
    const dir = install();
    const done = arrange(dir) || (() => {});
    try {
      const before = names(dir);
      const r = launch(dir, ['update', arg(smallDownload), sum, '2.0'], { KUPD_LOCK_WAIT_MS: '300' });
      assert.equal(r.out, `error=${code}`);
      assert.equal(r.status, 1);
      assert.deepEqual(names(dir), before);
      assert.ok(read(path.join(dir, sdk.LAUNCHER_NAME)).equals(oldBuild));
    } finally {
      done();
    }
  });
}

test('retry limit: a refused build is handed over three times in all, then downloaded again',
     { skip: nativeOnly }, () => {
  const dir = install();
  const page = Buffer.from('<html>not found</html>\n');
  handedOver(launch(dir, ['update', arg(download('page', page)), sha(page), '2.0']));
  for (let run = 1; run <= sdk.MAX_HANDOVERS; run++) {
    runFinished(dir);
    assert.equal(launch(dir, ['start']).out, 'outcome=refused staged=2.0 output=-1,-1');
    if (run < sdk.MAX_HANDOVERS) handedOver(launch(dir, ['retry']));
    else assert.equal(launch(dir, ['retry']).out, 'decision=download');
  }
  assert.deepEqual(names(dir), [sdk.LAUNCHER_NAME, UPDATER_NAME]);
  // A staged build that no longer matches its checksum is not handed over at all.
  const again = install();
  handedOver(launch(again, ['update', arg(download('page', page)), sha(page), '2.0']));
  runFinished(again);
  fs.appendFileSync(path.join(again, 'Launcher.bin'), 'x');
  assert.equal(launch(again, ['retry']).out, 'decision=download');
  assert.ok(!fs.existsSync(path.join(again, 'Launcher.bin')));
});

test('not run, nothing staged: no hand-over yet, then a build taken away', { skip: nativeOnly }, () => {
  const dir = install();
  sdk.stage(dir, smallDownload, { sha256: sha(small), version: '2.0' });
  assert.equal(launch(dir, ['start']).out, 'outcome=not-run staged=2.0 output=');
  fs.rmSync(path.join(dir, 'Launcher.bin'));
  assert.equal(launch(dir, ['start']).out, 'outcome=nothing-staged staged=2.0 output=');
  assert.equal(launch(dir, ['start']).out, 'outcome=nothing-staged staged=null output=');
});

// The launcher as a single executable application: node with the launcher and the library
// bundled in, which the updater ends, replaces, and starts; the build it starts tells the outcome.
const sea = notUnderWine('a single executable for Windows is injected and signed on Windows') || (() => {
  const [major, minor] = process.versions.node.split('.').map(Number);
  if (major < 18 || (major === 18 && minor < 16)) {
    return `Node ${process.versions.node} makes no single executable application (18.16 and later)`;
  }
  if (!process.env.KUPD_POSTJECT || !fs.existsSync(process.env.KUPD_POSTJECT)) {
    return 'no postject (KUPD_POSTJECT), which injects the bundle into a copy of node';
  }
  return null;
})();
test('single executable: applied, and the build the updater started says so', { skip: sea || false }, () => {
  const index = fs.readFileSync(path.join(__dirname, '..', 'index.js'), 'utf8');
  const main = 'const KUPD_BUNDLED_SDK = (() => { const module = { exports: {} };\n' +
               `(function (module, exports) {\n${index}\n})(module, module.exports);\n` +
               'return module.exports; })();\n' + fs.readFileSync(LAUNCHER, 'utf8');
  // postject rewrites the whole 100 MB executable, tens of seconds on two cores: a launcher made
  // once from the same script, runtime and postject is taken again.
  const cache = process.env.KUPD_SEA_CACHE || path.join(scratch, 'sea-cache');
  const made = path.join(cache, sha(main + process.version + runtime.length +
                                    fs.readFileSync(process.env.KUPD_POSTJECT)));
  if (!fs.existsSync(made)) {
    const dir = path.join(scratch, 'sea');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'main.js'), main);
    fs.writeFileSync(path.join(dir, 'sea-config.json'), JSON.stringify(
        { main: 'main.js', output: 'sea-prep.blob', disableExperimentalSEAWarning: true }));
    const run = (argv) => {
      const r = spawnSync(argv[0], argv.slice(1), { cwd: dir, encoding: 'utf8' });
      assert.equal(r.status, 0, `${argv.join(' ')}: ${r.stderr}`);
    };
    run([process.execPath, '--experimental-sea-config', 'sea-config.json']);
    fs.copyFileSync(process.execPath, path.join(dir, 'sea'));
    run([process.execPath, process.env.KUPD_POSTJECT, 'sea', 'NODE_SEA_BLOB', 'sea-prep.blob',
         '--sentinel-fuse', 'NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2']);
    fs.mkdirSync(cache, { recursive: true });
    fs.copyFileSync(path.join(dir, 'sea'), made + '.part');
    fs.renameSync(made + '.part', made);
  }
  const seaBuild = fs.readFileSync(made);
  const oldSea = Buffer.concat([seaBuild, Buffer.from('\nKVX-VERSION=1.0\n')]);
  const newSea = Buffer.concat([seaBuild, Buffer.from('\nKVX-VERSION=2.0\n')]);
  const app = install();
  fs.writeFileSync(path.join(app, sdk.LAUNCHER_NAME), oldSea, { mode: 0o755 });
  const r = spawnSync(path.join(app, sdk.LAUNCHER_NAME),
                      ['update', download('new-sea', newSea), sha(newSea), '2.0', 'stay'],
                      { cwd: app, encoding: 'utf8', timeout: 40000 });
  assert.equal(r.signal, 'SIGKILL', `the updater did not end the launcher: ${r.stdout}`);
  const log = path.join(app, 'launcher.log');
  waitFor(() => (read(log) || '').toString().endsWith('\n'), 20, "the started build's line");
  assert.equal(read(log).toString(), 'outcome=applied staged=2.0 output=0,0\n');
  assert.ok(read(path.join(app, sdk.LAUNCHER_NAME)).equals(newSea));
});
