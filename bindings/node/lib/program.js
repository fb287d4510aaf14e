// Finds the notification-actions-linux program that show() spawns: the one
// named by NOTIFICATION_BRIDGE, else the copy bundled for this architecture,
// else the one on PATH, which is checked once for being older than us.
'use strict';

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PROGRAM = 'notification-actions-linux';
const PACKAGE_DIR = path.join(__dirname, '..');
const { version: PACKAGE_VERSION } = require('../package.json');

// A program cannot be run from inside Electron's app.asar archive: the
// packager's asarUnpack puts it beside the archive, in app.asar.unpacked.
function outsideAsar(file) {
  return file.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function onPath(searchPath) {
  for (const directory of (searchPath || '').split(path.delimiter)) {
    if (!directory) continue;
    const file = path.join(directory, PROGRAM);
    if (isExecutable(file)) return file;
  }
  return null;
}

// The program to run, and where it came from ('environment', 'bundled' or
// 'path'). Throws an Error with code 'ENOENT' when there is none.
function findProgram({ env = process.env, arch = process.arch, packageDir = PACKAGE_DIR } = {}) {
  const named = env.NOTIFICATION_BRIDGE;
  if (named) return { file: named, source: 'environment' };
  const bundled = path.join(packageDir, 'prebuilds', `linux-${arch}`, PROGRAM);
  const unpacked = outsideAsar(bundled);
  if (isExecutable(unpacked)) return { file: unpacked, source: 'bundled' };
  if (unpacked !== bundled && fs.existsSync(bundled)) {
    throw Object.assign(new Error(
      `${PROGRAM} is inside app.asar, where it cannot run: add "**/node_modules/${PROGRAM}/prebuilds/**" ` +
      'to asarUnpack in the build configuration'), { code: 'ENOENT', path: bundled });
  }
  const fromPath = onPath(env.PATH);
  if (fromPath) return { file: fromPath, source: 'path' };
  throw Object.assign(new Error(
    `${PROGRAM} not found: NOTIFICATION_BRIDGE is not set, no program is bundled for linux-${arch} ` +
    'and none is on PATH'), { code: 'ENOENT', path: PROGRAM });
}

// -1, 0 or 1 as dotted version a is older than, equal to or newer than b.
function compareVersions(a, b) {
  const left = a.split('.').map(Number);
  const right = b.split('.').map(Number);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const difference = (left[i] || 0) - (right[i] || 0);
    if (difference) return Math.sign(difference);
  }
  return 0;
}

// A program from PATH may come from an older installation that lacks what
// this package expects: warn once per program, without delaying show().
// The promise, which show() does not wait for, settles once the check is done.
const checks = new Map();
function checkVersion(file, packageVersion = PACKAGE_VERSION) {
  if (!checks.has(file)) checks.set(file, new Promise((resolve) => {
    execFile(file, ['--version'], { timeout: 10000 }, (error, stdout) => {
      const found = /(\d+(?:\.\d+)+)/.exec(stdout || '');
      if (error || !found || compareVersions(found[1], packageVersion) < 0) {
        process.emitWarning(
          `${file} is ${found ? `version ${found[1]}` : 'of an unknown version'}, older than this package ` +
          `(${packageVersion}); newer requests and commands may fail`,
          { code: 'NOTIFICATION_ACTIONS_OLD_PROGRAM' });
      }
      resolve();
    });
  }));
  return checks.get(file);
}

module.exports = { PROGRAM, PACKAGE_VERSION, findProgram, checkVersion, compareVersions, outsideAsar };
