// Which program show() runs: NOTIFICATION_BRIDGE, else the copy bundled for
// the architecture (outside app.asar), else PATH, where an older one is
// reported.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { afterEach, beforeEach, describe, it } = require('node:test');
const { findProgram, checkVersion, compareVersions, outsideAsar } = require('../lib/program.js');
const { within } = require('./helpers.js');

const NAME = 'notification-actions-linux';

let root;
beforeEach(() => { root = fs.mkdtempSync(path.join(os.tmpdir(), 'nal-program-')); });
afterEach(() => fs.rmSync(root, { recursive: true, force: true }));

// An executable file at `relative` under the test's directory, printing `version`.
function program(relative, version = '0.1.0') {
  const file = path.join(root, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\necho "${NAME} ${version}"\n`, { mode: 0o755 });
  return file;
}

describe('findProgram', () => {
  it('takes NOTIFICATION_BRIDGE first, then the bundled copy, then PATH', () => {
    const packageDir = path.join(root, 'package');
    const bundled = program(`package/prebuilds/linux-arm64/${NAME}`);
    const onPath = program(`bin/${NAME}`);
    const env = { PATH: `/nonexistent:${path.dirname(onPath)}`, NOTIFICATION_BRIDGE: '/opt/bridge' };
    assert.deepEqual(findProgram({ env, arch: 'arm64', packageDir }), { file: '/opt/bridge', source: 'environment' });
    delete env.NOTIFICATION_BRIDGE;
    assert.deepEqual(findProgram({ env, arch: 'arm64', packageDir }), { file: bundled, source: 'bundled' });
    assert.deepEqual(findProgram({ env, arch: 'ia32', packageDir }), { file: onPath, source: 'path' });
    fs.chmodSync(onPath, 0o644); // not executable: not a candidate
    assert.throws(() => findProgram({ env, arch: 'ia32', packageDir }), { code: 'ENOENT', message: /linux-ia32/ });
  });

  it('inside app.asar runs the copy in app.asar.unpacked', () => {
    const packageDir = path.join(root, 'app.asar', 'node_modules', NAME);
    program(`app.asar/node_modules/${NAME}/prebuilds/linux-x64/${NAME}`);
    const unpacked = program(`app.asar.unpacked/node_modules/${NAME}/prebuilds/linux-x64/${NAME}`);
    assert.deepEqual(findProgram({ env: {}, arch: 'x64', packageDir }), { file: unpacked, source: 'bundled' });
    fs.rmSync(unpacked);
    assert.throws(() => findProgram({ env: {}, arch: 'x64', packageDir }), { code: 'ENOENT', message: /asarUnpack/ });
  });

  it('maps only an app.asar path component', () => {
    const cases = [
      ['/opt/App/resources/app.asar/node_modules/x', '/opt/App/resources/app.asar.unpacked/node_modules/x'],
      ['C:\\App\\resources\\app.asar\\node_modules\\x', 'C:\\App\\resources\\app.asar.unpacked\\node_modules\\x'],
      ['/opt/my-app.asar/x', '/opt/my-app.asar/x'],
      ['/opt/app.asar.unpacked/x', '/opt/app.asar.unpacked/x'],
    ];
    for (const [file, expected] of cases) assert.equal(outsideAsar(file), expected, file);
  });
});

describe('a program from PATH', () => {
  it('compares versions by their numbers', () => {
    const cases = [['0.1.0', '0.1.0', 0], ['0.0.9', '0.1.0', -1], ['0.10.0', '0.9.0', 1], ['1.0', '1.0.0', 0]];
    for (const [a, b, expected] of cases) assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
  });

  for (const [version, warned] of [['0.0.9', true], ['0.1.0', false], ['2.0.0', false]]) {
    it(`of version ${version} ${warned ? 'is' : 'is not'} reported as older than the package (0.1.0)`, async () => {
      const file = program(`bin-${version}/${NAME}`, version);
      const warnings = [];
      const listener = (warning) => warnings.push(warning);
      process.on('warning', listener);
      try {
        await within(checkVersion(file, '0.1.0'));
        await within(checkVersion(file, '0.1.0')); // once per program
        // A warning reaches its listeners on the next tick after it is emitted.
        await new Promise((resolve) => setImmediate(resolve));
      } finally {
        process.off('warning', listener);
      }
      assert.deepEqual(warnings.map((w) => [w.code, w.message.includes(`version ${version}`)]),
        warned ? [['NOTIFICATION_ACTIONS_OLD_PROGRAM', true]] : []);
    });
  }
});
